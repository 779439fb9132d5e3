/*
 * Decodes a recording with FFmpeg into pictures at analysis size, passed one by one to a callback,
 * and a mono 16 kHz sound track gathered in memory. The size, stream and probing bounds are set or
 * checked before the work they limit, since the input may be damaged or huge. Packets are then
 * read in file order, each sent to its decoder and the decoder drained before the next read. The
 * budget, the picture memory count and the frame object are shared by these steps. At the end both
 * decoders are flushed for the frames they still hold.
 */
#include "analyzer/pipeline/media.h"

#include "analyzer/pipeline/bad_input.h"
#include "analyzer/pipeline/budget.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace korvel::analyzer {

namespace {

// The FFmpeg free functions take the address of a pointer and null it. Here that is the operator's
// own parameter, which is enough because unique_ptr forgets its copy itself.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// Unlike the others, this free function takes the pointer itself.
struct SwsCloser {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrCloser {
    void operator()(SwrContext* c) const { swr_free(&c); }
};

using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

// The bytes of decoded pictures a video decoder holds: every buffer it gets is counted until its
// last reference goes, and one past MAX_PICTURE_BYTES is refused. Outlives the decoder.
struct PictureMemory {
    // Counts the buffers' real sizes, padding included, from their wrapping to their release.
    std::atomic<std::int64_t> held{0};
    // Set once and never cleared: a refusal fails the whole decode, even if memory is released
    // later.
    std::atomic<bool> refused{false};

    // Throws OverBudget once a picture was refused.
    void check() const {
        if (refused)
            throw OverBudget("the video needs more than the " +
                             std::to_string(MAX_PICTURE_BYTES / (1024 * 1024)) +
                             " MB of decoded pictures at once an upload may take");
    }

    // Travels with one wrapped buffer as its opaque pointer: the count to lower and the decoder's
    // original buffer, which the wrapper keeps alive. Freed in release.
    struct Hold {
        PictureMemory* memory;
        AVBufferRef* buffer;
    };
    // Runs when the wrapper's last reference goes, whether the decoder or a frame held it. The
    // size is read before the unref, which may free the buffer it is read from. The data pointer
    // is ignored because it belongs to the original buffer.
    static void release(void* opaque, std::uint8_t*) {
        auto* hold = static_cast<Hold*>(opaque);
        hold->memory->held -= static_cast<std::int64_t>(hold->buffer->size);
        av_buffer_unref(&hold->buffer);
        delete hold;
    }
    // Called by the decoder for each picture it needs memory for. It is called from C code, so it
    // reports a refusal through the flag and an error code instead of throwing; decode_media turns
    // the flag into OverBudget with check().
    static int get_buffer(AVCodecContext* c, AVFrame* f, int flags) {
        auto* memory = static_cast<PictureMemory*>(c->opaque);
        // The picture's size without row padding, known before anything is allocated: 1920x1080 in
        // 4:2:0 needs 1920 * 1080 * 3 / 2 = 3,110,400 bytes.
        const int need =
            av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
        if (need > 0 && memory->held + need > MAX_PICTURE_BYTES) {
            memory->refused = true;
            return AVERROR(ENOMEM);
        }
        if (const int rc = avcodec_default_get_buffer2(c, f, flags); rc < 0)
            return rc;
        // Each buffer is wrapped so that its release is counted.
        for (AVBufferRef*& buf : f->buf) {
            // The buffers fill the array from its start, so the first null ends them.
            if (!buf)
                break;
            auto* hold = new Hold{memory, buf};
            AVBufferRef* counted = av_buffer_create(buf->data, buf->size, &release, hold, 0);
            if (!counted) {
                // No wrapper exists to free this hold. Unreferencing the frame then frees the
                // buffers not yet wrapped, and releases those already wrapped, which take
                // themselves off the count.
                delete hold;
                av_frame_unref(f);
                return AVERROR(ENOMEM);
            }
            // Added only once the wrapper exists, so that each addition is matched by exactly one
            // subtraction in release.
            memory->held += static_cast<std::int64_t>(buf->size);
            buf = counted;
        }
        return 0;
    }
};

// Returns null on any failure and leaves the meaning to the caller: for the video it ends the
// decode, for the sound it only drops the track. Given a memory, which must outlive the decoder,
// it counts the decoder's pictures there.
CodecPtr open_decoder(const AVStream* stream, PictureMemory* memory = nullptr) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0)
        return nullptr;
    // One thread: the analysis runs beside speech recognition on a small machine.
    ctx->thread_count = 1;
    // The decoder refuses a larger picture before allocating it, whatever size a damaged or
    // crafted stream announces mid-way.
    ctx->max_pixels = MAX_PICTURE_PIXELS;
    // Set before the decoder is opened, so that its first picture is counted too.
    if (memory) {
        ctx->opaque = memory;
        ctx->get_buffer2 = &PictureMemory::get_buffer;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

// Keeps one scaler and one destination picture and reuses them while the source's size and format
// stay the same. A view it returns points either into the decoded frame or into that destination,
// so it holds only until the frame is released or the next one is converted.
class VideoConverter {
public:
    explicit VideoConverter(const MediaLimits& limits) : _limits(limits) {}

    // Converts to planar 4:2:0 at analysis size when the frame is not that already.
    FrameView view(const AVFrame* f, double time) {
        const auto fmt = static_cast<AVPixelFormat>(f->format);
        int w = f->width;
        int h = f->height;
        // Both the width and the area are bounded: a tall picture costs as much as a wide one.
        double scale = 1.0;
        if (w > _limits.analysis_width)
            scale = static_cast<double>(_limits.analysis_width) / w;
        const double area = static_cast<double>(w) * h * scale * scale;
        // The area shrinks with the square of the scale, hence the root. At the default limits a
        // 1440x3440 picture passes the width bound but has 4,953,600 pixels against 3,686,400: the
        // scale becomes about 0.8627 and the result 1242x2966.
        if (area > static_cast<double>(_limits.analysis_pixels))
            scale *= std::sqrt(static_cast<double>(_limits.analysis_pixels) / area);
        if (scale < 1.0) {
            // Rounded down to even sizes, so that the half-size chroma planes cover the picture
            // exactly, and never below 2, so that they have a pixel.
            w = std::max(2, static_cast<int>(w * scale) & ~1);
            h = std::max(2, static_cast<int>(h * scale) & ~1);
        }
        FrameView v;
        v.time = time;
        // A picture already in 4:2:0 and within the bounds is passed on without copying its
        // planes.
        const bool direct = (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) &&
                            w == f->width && h == f->height;
        if (direct) {
            v.width = w;
            v.height = h;
            v.luma = f->data[0];
            v.luma_stride = f->linesize[0];
            v.chroma_u = f->data[1];
            v.chroma_v = f->data[2];
            v.chroma_stride = f->linesize[2];
            // A view has one stride for both chroma planes. Where they differ, the u plane is left
            // out rather than read with the wrong stride.
            if (f->linesize[1] != f->linesize[2])
                v.chroma_u = nullptr;
            return v;
        }
        // The target size follows from the source size and the fixed limits, so the source's size
        // and format are all that need comparing.
        if (!_sws || _src_w != f->width || _src_h != f->height || _src_fmt != fmt) {
            _sws.reset(sws_getContext(f->width, f->height, fmt, w, h, AV_PIX_FMT_YUV420P,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
            // The view goes back with a null luma, which drain_video takes as a picture to skip.
            if (!_sws)
                return v;
            _src_w = f->width;
            _src_h = f->height;
            _src_fmt = fmt;
            _dst.reset(av_frame_alloc());
            _dst->width = w;
            _dst->height = h;
            _dst->format = AV_PIX_FMT_YUV420P;
            if (av_frame_get_buffer(_dst.get(), 32) < 0) {
                // Dropping the scaler makes the next frame set everything up again instead of
                // scaling into a picture without memory.
                _sws.reset();
                return v;
            }
        }
        sws_scale(_sws.get(), f->data, f->linesize, 0, f->height, _dst->data, _dst->linesize);
        v.width = _dst->width;
        v.height = _dst->height;
        v.luma = _dst->data[0];
        v.luma_stride = _dst->linesize[0];
        v.chroma_u = _dst->linesize[1] == _dst->linesize[2] ? _dst->data[1] : nullptr;
        v.chroma_v = _dst->data[2];
        v.chroma_stride = _dst->linesize[2];
        return v;
    }

private:
    MediaLimits _limits;
    std::unique_ptr<SwsContext, SwsCloser> _sws;
    std::unique_ptr<AVFrame, FrameCloser> _dst;
    int _src_w = 0;
    int _src_h = 0;
    AVPixelFormat _src_fmt = AV_PIX_FMT_NONE;
};

// Resamples whatever the sound decoder gives to 16-bit mono at 16 kHz. The resampler carries state
// from one frame to the next, so the frames must come in order.
class AudioConverter {
public:
    // Returns false when the resampler cannot be set up; the caller then goes on without sound. A
    // decoder that names no channels is taken as mono.
    bool open(const AVCodecContext* c) {
        SwrContext* swr = nullptr;
        AVChannelLayout out = AV_CHANNEL_LAYOUT_MONO;
        AVChannelLayout in;
        if (c->ch_layout.nb_channels > 0)
            av_channel_layout_copy(&in, &c->ch_layout);
        else
            av_channel_layout_default(&in, 1);
        const int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, 16000, &in, c->sample_fmt,
                                           c->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        if (rc < 0 || !swr)
            return false;
        _swr.reset(swr);
        return swr_init(swr) >= 0;
    }

    // Appends one frame's samples to out, which never ends longer than max_samples. Once it is
    // full, later frames are ignored.
    void convert(const AVFrame* f, std::vector<std::int16_t>& out, std::size_t max_samples) {
        if (!_swr || out.size() >= max_samples)
            return;
        // An upper bound that includes samples the resampler still holds. The vector grows by that
        // much first and is cut back to what was written, or to its old length if the conversion
        // failed.
        const int room = swr_get_out_samples(_swr.get(), f->nb_samples);
        if (room <= 0)
            return;
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(room));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
        const int n =
            swr_convert(_swr.get(), &dst, room, const_cast<const std::uint8_t**>(f->extended_data),
                        f->nb_samples);
        out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
        if (out.size() > max_samples)
            out.resize(max_samples);
    }

private:
    std::unique_ptr<SwrContext, SwrCloser> _swr;
};

// The picture size is refused when over either bound, with the bound named.
void check_picture_size(int width, int height, const MediaLimits& limits) {
    // The sides are checked first, which also keeps the product below small: at the default limit
    // it is at most 8192 * 8192 = 67,108,864.
    if (width > limits.max_dimension || height > limits.max_dimension)
        throw OverBudget("the video's picture is " + std::to_string(width) + "x" +
                         std::to_string(height) + "; at most " +
                         std::to_string(limits.max_dimension) + " px on each side is supported");
    if (long(width) * height > MAX_PICTURE_PIXELS)
        throw OverBudget("the video's picture is " + std::to_string(width) + "x" +
                         std::to_string(height) + "; at most " +
                         std::to_string(MAX_PICTURE_PIXELS / 1'000'000) +
                         " million pixels are supported");
}

// Reading the file stops once the analysis must end (a blocking read included).
int interrupted(void* budget) {
    return static_cast<const Budget*>(budget)->should_stop() ? 1 : 0;
}

} // namespace

// Ownership rests on the order of the locals: they are destroyed in reverse, also when the budget
// or on_frame throws, so the frame and the decoders let go of their buffers before the count and
// the container go. The planes given to on_frame are valid only during the call.
MediaInfo decode_media(const std::string& path, const MediaLimits& limits, Budget& budget,
                       const std::function<void(const FrameView&)>& on_frame) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        throw std::bad_alloc();
    // Every bound is set before the headers are read: a stream beyond MAX_STREAMS fails the
    // open, and probing reads and decodes only so much.
    raw->max_streams = MAX_STREAMS;
    raw->probesize = PROBE_BYTES;
    raw->max_analyze_duration = PROBE_MICROSECONDS;
    // Set before the open, so that a slow or blocking open can be stopped too. The budget must
    // outlive the context.
    raw->interrupt_callback = {&interrupted, &budget};
    if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
        // An open stopped by the interrupt fails like a bad file, so the budget gets to throw its
        // own reason first.
        budget.check();
        throw BadInput(rc == AVERROR(ENOMEM)
                           ? "the file is not a video this service takes (unreadable container, "
                             "or more than " +
                                 std::to_string(MAX_STREAMS) + " streams)"
                           : std::string("the file is not a video (unreadable container)"));
    }
    // Taken over only now: a failed open has already freed the context.
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);

    // From the container's headers, before any frame is decoded: the stream to use and its
    // picture size. Probing then decodes only that stream and the sound's; a format without
    // sizes in its headers is probed with the decoder's own pixel bound.
    int vindex = -1;
    int aindex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        // Applies to every stream whose headers give a size, also one that is not used afterwards.
        if (par->width > 0 && par->height > 0)
            check_picture_size(par->width, par->height, limits);
        // The first real video stream wins; a cover picture attached to a sound file is not one.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && vindex < 0 &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            vindex = static_cast<int>(i);
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO && aindex < 0 && limits.audio)
            aindex = static_cast<int>(i);
    }
    // A format that names no stream in its headers finds it by probing: nothing to discard.
    const bool known = vindex >= 0;
    // Headers that give all the decoders need (an MP4 recording's do) leave nothing to probe:
    // probing would decode the first pictures with decoders of the library's own, whose memory
    // the bound on the video decoder's pictures does not reach.
    const auto complete = [&](int index) {
        // A missing sound track needs no probing.
        if (index < 0)
            return true;
        const AVCodecParameters* par = fmt->streams[index]->codecpar;
        if (par->codec_id == AV_CODEC_ID_NONE)
            return false;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO)
            return par->width > 0 && par->height > 0;
        return par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
    };
    const bool probe = !known || !complete(vindex) || !complete(aindex);
    // The probe expects one options entry per stream. It may replace the entries, so they are
    // freed one by one after it, whether or not it ran.
    std::vector<AVDictionary*> probe_options(fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (known && static_cast<int>(i) != vindex && static_cast<int>(i) != aindex)
            fmt->streams[i]->discard = AVDISCARD_ALL;
        av_dict_set_int(&probe_options[i], "max_pixels", MAX_PICTURE_PIXELS, 0);
        av_dict_set(&probe_options[i], "threads", "1", 0);
    }
    const int probed =
        probe ? avformat_find_stream_info(fmt.get(),
                                          probe_options.empty() ? nullptr : probe_options.data())
              : 0;
    for (AVDictionary*& options : probe_options)
        av_dict_free(&options);
    budget.check();
    if (probed < 0)
        throw BadInput("the file is not a video (no stream information)");

    if (!known)
        vindex = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vindex < 0)
        throw BadInput("the file has no video track");
    const AVStream* vstream = fmt->streams[vindex];
    // The library's choice can fall on a cover picture, which the loop over the headers would have
    // passed over.
    if (vstream->disposition & AV_DISPOSITION_ATTACHED_PIC)
        throw BadInput("the file has no video track (only a still picture)");
    const int sw = vstream->codecpar->width;
    const int sh = vstream->codecpar->height;
    if (sw <= 0 || sh <= 0)
        throw OverBudget("the video's picture size is not supported (at most " +
                         std::to_string(limits.max_dimension) + " px on each side and " +
                         std::to_string(MAX_PICTURE_PIXELS / 1'000'000) + " million pixels)");
    // Checked again because a probed format has its size only now.
    check_picture_size(sw, sh, limits);
    PictureMemory picture_memory; // before the decoder: it outlives the decoder's pictures
    CodecPtr vdec = open_decoder(vstream, &picture_memory);
    if (!vdec)
        throw BadInput("the video's format cannot be decoded");

    MediaInfo info;
    info.source_width = sw;
    info.source_height = sh;

    CodecPtr adec;
    AudioConverter audio;
    if (limits.audio) {
        // Where the headers named the video, their choice of sound stands too, including none.
        if (!known)
            aindex = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, vindex, nullptr, 0);
        if (aindex >= 0) {
            adec = open_decoder(fmt->streams[aindex]);
            if (!adec || !audio.open(adec.get())) {
                // Sound is optional: with the index at -1 no packet matches it, and the video is
                // analysed alone.
                adec.reset();
                aindex = -1;
            }
        }
    }
    // At the default 600 seconds this is 9,600,000 samples, about 19 MB.
    const auto max_audio = static_cast<std::size_t>(limits.max_seconds * 16000);

    // Needed again after the probe: streams found only by probing were not discarded before, nor
    // was a sound track whose decoder failed to open.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != vindex && static_cast<int>(i) != aindex)
            fmt->streams[i]->discard = AVDISCARD_ALL;

    std::unique_ptr<AVPacket, PacketCloser> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    VideoConverter converter(limits);
    const AVRational vtb = vstream->time_base;
    double first_time = -1;
    bool video_done = false;

    // Takes every picture the decoder has ready, which may be none or several for one packet,
    // until it asks for more input or the time limit is passed.
    auto drain_video = [&]() {
        while (!video_done && avcodec_receive_frame(vdec.get(), frame.get()) >= 0) {
            // Decoders may change size mid-stream; refuse what the limits exclude.
            if (frame->width <= 0 || frame->height <= 0 || frame->width > limits.max_dimension ||
                frame->height > limits.max_dimension ||
                long(frame->width) * frame->height > MAX_PICTURE_PIXELS) {
                av_frame_unref(frame.get());
                continue;
            }
            // Spent at the decoded size, before any scaling, and also for a picture that is then
            // dropped.
            budget.spend_frame(frame->width, frame->height);
            const int64_t pts = frame->best_effort_timestamp;
            double t = pts == AV_NOPTS_VALUE ? info.duration : pts * av_q2d(vtb);
            // Times count from the first picture: with a time base of 1/90000, stamps 180000 and
            // 183000 are 2.0 and 2.033 seconds and become 0 and 0.033.
            if (first_time < 0)
                first_time = t;
            t -= first_time;
            // A picture exactly at the limit is still taken. The first one past it ends the
            // reading as a whole, so the sound stops there too.
            if (t > limits.max_seconds) {
                video_done = true;
            } else {
                const FrameView v = converter.view(frame.get(), t);
                if (v.luma) {
                    ++info.frames_decoded;
                    // The maximum, so that a timestamp that steps back does not shorten the
                    // duration.
                    info.duration = std::max(info.duration, t);
                    on_frame(v);
                }
            }
            av_frame_unref(frame.get());
        }
    };
    auto drain_audio = [&]() {
        while (avcodec_receive_frame(adec.get(), frame.get()) >= 0) {
            audio.convert(frame.get(), info.audio_16k, max_audio);
            av_frame_unref(frame.get());
        }
    };

    while (!video_done) {
        budget.check();
        if (av_read_frame(fmt.get(), pkt.get()) < 0) {
            // The read may have ended because the analysis must (the interrupt callback).
            budget.check();
            // The file's end and a read error both stop here, so a file cut short keeps what was
            // decoded so far.
            break;
        }
        if (pkt->stream_index == vindex) {
            // A damaged packet is skipped; the decoder goes on with the next one.
            avcodec_send_packet(vdec.get(), pkt.get());
            drain_video();
            // To the decoder a refused buffer is just a failed picture, which would be skipped
            // like a damaged one; this makes it end the decode.
            picture_memory.check();
        } else if (pkt->stream_index == aindex) {
            if (avcodec_send_packet(adec.get(), pkt.get()) >= 0)
                drain_audio();
        }
        av_packet_unref(pkt.get());
    }
    if (!video_done) {
        // An empty packet tells the decoder that the input is over, and it gives out the pictures
        // it held back for reordering. Past the time limit they are not wanted.
        avcodec_send_packet(vdec.get(), nullptr);
        drain_video();
    }
    // The flush can ask for picture memory as well.
    picture_memory.check();
    if (adec) {
        avcodec_send_packet(adec.get(), nullptr);
        drain_audio();
    }

    if (info.frames_decoded == 0)
        // The decoder refuses a picture over the bounds that the headers did not announce.
        throw BadInput("the video has no decodable frame of at most " +
                       std::to_string(limits.max_dimension) + " px on each side and " +
                       std::to_string(MAX_PICTURE_PIXELS / 1'000'000) + " million pixels");
    // Tells whether samples were obtained: a track that opened but decoded to nothing counts as no
    // sound.
    info.has_audio = !info.audio_16k.empty();
    return info;
}

} // namespace korvel::analyzer
