// placeholder until delivery lands
#include "tray/ipc.h"
namespace tray {
void write_diagnosis(const DiagnosisResponse&) {}
} // namespace tray
