#pragma once

namespace korvel::analyzer {

// Tesseract's OpenMP threads spin and multiply the CPU time of a read several times over; the
// limit only takes effect when it is in the environment before the process starts. Call this
// first thing in main: when OMP_THREAD_LIMIT is not "1", it sets it and re-executes the program
// with the same arguments (returning only if that fails, in which case the analysis still works,
// slower). Returns normally when the limit is already in place.
void ensure_single_thread_ocr(char** argv);

} // namespace korvel::analyzer
