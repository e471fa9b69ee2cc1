/*
 * Makes images, clips and sounds with libpng, libjpeg, libheif, libwebp and FFmpeg, so that tests
 * can decode media whose content they already know. The image makers return the encoded bytes,
 * gathered through a write callback or copied out of a buffer the library allocated. libpng and
 * libjpeg report errors by longjmp; helpers catch the jump and return false, and their callers
 * turn that into an exception. The writers that encode video and audio share one path: open the
 * encoder, describe the stream, write the header, push frames through `encode`, flush with a null
 * frame, write the trailer. Clip frames carry their own index as a colour, so a test can name the
 * frame it got back.
 */
#include "KORVELMediaFixtures/MediaFixtures.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace korvel::media::test {

// One 32-bit draw gives one byte, of which the cast keeps the low 8 bits. The C++ standard fixes
// the sequence of mt19937, so a seed yields the same bytes with every standard library.
Bytes randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// MARK: PNG

namespace {

// libpng calls this for each piece of output it has ready, so the pieces are appended. The pointer
// is the one given to png_set_write_fn, which must therefore be the address of a Bytes that
// outlives the writing.
void appendPNG(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng reports an error by jumping back to the setjmp, which then returns non-zero. This
// function holds only raw pointers, so the jump lands where no C++ object waits for its
// destructor; the caller keeps the buffers and frees the structs.
bool writePNGRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_info(png, info);
    // png_write_image makes every Adam7 pass itself when the picture is interlaced, which is why
    // it needs the pointers to all rows at once.
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

}  // namespace

Bytes makePNG(const PNGSpec& picture) {
    // Samples per pixel by PNG colour type: 1 for grey (0) and palette indexes (3), 2 for grey
    // with alpha (4), 3 for RGB (2) and 4 for RGBA (6).
    const int channels = picture.colorType == 0 || picture.colorType == 3 ? 1 : picture.colorType == 4 ? 2 : picture.colorType == 2 ? 3 : 4;
    // Rows are packed to the bit and rounded up to whole bytes: 23 pixels of a 1-bit palette take
    // (23 × 1 × 1 + 7) / 8 = 3 bytes, and 23 RGB pixels of 8 bits take 69.
    const std::size_t rowBytes = (static_cast<std::size_t>(picture.width) * channels * picture.bitDepth + 7) / 8;
    Bytes samples = randomBytes(rowBytes * picture.height, picture.seed);
    std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) rows[y] = samples.data() + y * rowBytes;

    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendPNG, nullptr);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const Bytes paletteBytes = randomBytes(256 * 4, picture.seed + 1);
    std::vector<png_color> palette(256);
    png_byte alphas[256];
    for (int i = 0; i < 256; ++i) {
        palette[i] = {paletteBytes[i * 4], paletteBytes[i * 4 + 1], paletteBytes[i * 4 + 2]};
        alphas[i] = paletteBytes[i * 4 + 3];
    }
    // The palette has 2^bitDepth entries, 16 at depth 4, so each random index in the samples names
    // an entry that exists.
    if (picture.colorType == 3) png_set_PLTE(png, info, palette.data(), 1 << picture.bitDepth);
    if (picture.transparency) {
        if (picture.colorType == 3) {
            png_set_tRNS(png, info, alphas, 1 << picture.bitDepth, nullptr);
        } else {
            // The first pixel's colour becomes transparent (8-bit samples).
            png_color_16 color{};
            // libpng takes `gray` for grey pictures and the other three for RGB, so filling all of
            // them serves both.
            color.gray = samples[0];
            color.red = samples[0];
            color.green = samples[1];
            color.blue = samples[2];
            png_set_tRNS(png, info, nullptr, 0, &color);
        }
    }
    // The result is held until the structs are destroyed, so that the throw leaves neither behind.
    const bool written = writePNGRows(png, info, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!written) throw std::runtime_error("the test PNG could not be written");
    return out;
}

namespace {

// The painter is called once per row, from the top down, with the same buffer each time. What it
// leaves untouched keeps the previous row's samples, so it has to fill the whole row.
bool writePaintedRows(png_structp png, png_infop info, int height, const RowPainter& paint, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        paint(y, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

Bytes makePaintedPNG(int width, int height, const RowPainter& paint) {
    Bytes out;
    // One row of pixels is enough because the picture is not interlaced: Adam7 would need the rows
    // again for its later passes.
    Bytes row(static_cast<std::size_t>(width) * 3);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendPNG, nullptr);
    // libpng refuses pictures beyond its default limits on width and height. They are raised to
    // 2^31 - 1, the largest size PNG allows, and this has to come before png_set_IHDR, which
    // checks them.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    const bool written = writePaintedRows(png, info, height, paint, row.data());
    png_destroy_write_struct(&png, &info);
    if (!written) throw std::runtime_error("the test PNG could not be written");
    return out;
}

// MARK: JPEG

namespace {

// `base` has to stay the first member: libjpeg only knows a pointer to it, and `onJPEGError` and
// `compress` cast that pointer back to the whole struct to reach `jump`.
struct JPEGErrors {
    jpeg_error_mgr base;
    jmp_buf jump;
};

// Takes the place of libjpeg's own error_exit, which would end the process. It must not return to
// libjpeg; the jump leads back to the setjmp in `compress`.
void onJPEGError(j_common_ptr info) { std::longjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump, 1); }

// Big-endian TIFF with one directory entry: orientation, SHORT, 1 value.
Bytes exifPayload(int orientation) {
    // The orientation is the low byte of a big-endian SHORT, so 6 is stored as 0, 6, and the next
    // two bytes pad the entry's four-byte value field.
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                  0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
    return exif;
}

// `row(y)` gives row y's width × components samples.
bool compress(jpeg_compress_struct* info, const JPEGSpec& picture, const std::function<const std::uint8_t*(int)>& row,
              unsigned char** buffer, unsigned long* size) {
    // The jump target is set before jpeg_create_compress, since that call can already report an
    // error.
    if (setjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump)) return false;
    jpeg_create_compress(info);
    jpeg_mem_dest(info, buffer, size);
    info->image_width = static_cast<JDIMENSION>(picture.width);
    info->image_height = static_cast<JDIMENSION>(picture.height);
    info->input_components = picture.components;
    info->in_color_space = picture.components == 1 ? JCS_GRAYSCALE : picture.components == 3 ? JCS_RGB : JCS_CMYK;
    // The defaults depend on in_color_space, so it is set first. They would overwrite the quality
    // and the progression, so those come after.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, picture.quality, TRUE);
    if (picture.progressive) jpeg_simple_progression(info);
    jpeg_start_compress(info, TRUE);
    // A marker written by the caller has to follow jpeg_start_compress and precede the first row.
    if (picture.orientation != 0) {
        const Bytes exif = exifPayload(picture.orientation);
        jpeg_write_marker(info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    // libjpeg advances next_scanline itself as it takes rows, so it serves as the loop counter and
    // `row` is asked for 0 to height - 1 in order.
    while (info->next_scanline < info->image_height) {
        JSAMPROW samples = const_cast<JSAMPROW>(row(static_cast<int>(info->next_scanline)));
        jpeg_write_scanlines(info, &samples, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

Bytes compressedJPEG(const JPEGSpec& picture, const std::function<const std::uint8_t*(int)>& row) {
    jpeg_compress_struct info{};
    JPEGErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJPEGError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool written = compress(&info, picture, row, &buffer, &size);
    jpeg_destroy_compress(&info);
    Bytes out;
    if (written) out.assign(buffer, buffer + size);
    std::free(buffer);
    if (!written) throw std::runtime_error("the test JPEG could not be written");
    return out;
}

}  // namespace

// `samples` must hold width × components × height bytes without padding between rows: in a
// 10-pixel-wide RGB picture, row 2 starts at byte 60. The rows are read in place, not copied
// first.
Bytes makeJPEG(const JPEGSpec& picture, const Bytes& samples) {
    const std::size_t stride = static_cast<std::size_t>(picture.width) * picture.components;
    return compressedJPEG(picture, [&](int y) { return samples.data() + static_cast<std::size_t>(y) * stride; });
}

// The painter gives RGB, so `components` of the given spec is replaced by 3 while its other fields
// carry over. One row buffer is enough because jpeg_write_scanlines has taken a row before the
// next is painted.
Bytes makePaintedJPEG(const JPEGSpec& picture, const RowPainter& paint) {
    JPEGSpec rgb = picture;
    rgb.components = 3;
    Bytes row(static_cast<std::size_t>(picture.width) * 3);
    return compressedJPEG(rgb, [&](int y) {
        paint(y, row.data());
        return row.data();
    });
}

Bytes gradientSamples(int width, int height, int components) {
    Bytes samples(static_cast<std::size_t>(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                // Each channel mixes the two ramps in its own proportions: x counts c + 1 times, y
                // 3, 2, 1 and again 3 times for c = 0 to 3. The result can pass 255 and then wraps
                // when stored: in the bottom right corner channel 0 gets (255 × 1 + 255 × 3) / 3 =
                // 340, kept as 84. The max avoids a division by zero in a picture one pixel wide
                // or high.
                int value = (x * 255 / std::max(1, width - 1) * (c + 1) + y * 255 / std::max(1, height - 1) * (3 - c % 3)) / 3;
                if (x > width / 2 && y < height / 3) value = 255 - value;  // a hard edge
                // The mask also wraps the negative values that the flip can give: 340 turns into
                // 255 - 340 = -85, stored as 171.
                samples[(static_cast<std::size_t>(y) * width + x) * components + c] = static_cast<std::uint8_t>(value & 0xFF);
            }
        }
    }
    return samples;
}

// MARK: HEIC

namespace {

// `userdata` is the pointer that makeHEIC passes to heif_context_write. The returned error tells
// libheif whether the write worked, so success is spelt out.
heif_error writeHEIC(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

void require(const heif_error& error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(std::string("the test HEIC could not be written: ") + error.message);
}

}  // namespace

// The image and the encoder go into a unique_ptr as soon as their creation has been checked, so
// that a later `require` can throw without leaking them.
Bytes makeHEIC(int width, int height, const RowPainter& paint) {
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    heif_image* created = nullptr;
    require(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &created));
    const std::unique_ptr<heif_image, void (*)(const heif_image*)> image(created, heif_image_release);
    require(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    // libheif may pad its rows, so they are found by the stride it reports and not by width × 3.
    for (int y = 0; y < height; ++y) paint(y, plane + static_cast<std::size_t>(y) * stride);
    heif_encoder* made = nullptr;
    require(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &made));
    const std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(made, heif_encoder_release);
    require(heif_encoder_set_lossy_quality(encoder.get(), 50));
    // Unlike the calls around it, this one is not required to succeed: an encoder without such a
    // parameter goes on with its own settings.
    heif_encoder_set_parameter(encoder.get(), "preset", "ultrafast");
    require(heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, nullptr));
    Bytes out;
    heif_writer writer{1, writeHEIC};
    // Encoding only fills the context; the bytes of the file are produced here and reach `out`
    // through writeHEIC.
    require(heif_context_write(context.get(), &writer, &out));
    return out;
}

// MARK: WebP

Bytes makeWebP(int width, int height, const Bytes& rgba, bool lossless) {
    std::uint8_t* output = nullptr;
    // Both encoders return the number of bytes, with 0 for failure. `rgba` needs height rows of
    // width × 4 bytes without padding, and the lossy path uses quality 80.
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output)
                                      : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 80, &output);
    if (size == 0) throw std::runtime_error("the test WebP could not be written");
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

Bytes makeAnimatedWebP(int width, int height, const std::vector<std::array<std::uint8_t, 4>>& colors) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const auto& color : colors) {
        Bytes rgba(static_cast<std::size_t>(width) * height * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) std::memcpy(&rgba[i], color.data(), 4);
        WebPPicture picture;
        WebPPictureInit(&picture);
        // The import fills the ARGB samples only if this is set beforehand, and it needs the width
        // and height as well.
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // A frame lasts until the next timestamp, so a final call without a picture ends the last one:
    // three colours start at 0, 100 and 200 ms, and the animation ends at 300.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    const bool assembled = WebPAnimEncoderAssemble(encoder, &data);
    WebPAnimEncoderDelete(encoder);
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    if (!assembled) throw std::runtime_error("the test animation could not be written");
    return out;
}

// MARK: Video

std::array<std::uint8_t, 3> frameColor(int index) {
    // A digit from 0 to 9 becomes a level from 20 to 227. Frame 299 has units 9, tens 9 and
    // hundreds 2, which gives red 227, green 227 and blue 66. From 1000 on the colours repeat.
    const auto level = [](int digit) { return static_cast<std::uint8_t>(20 + 23 * digit); };
    return {level(index % 10), level(index / 10 % 10), level(index / 100 % 10)};
}

int frameIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    // Rounding to the nearest step undoes an error of up to 11 levels in a channel: 216 to 238 all
    // read as 9. Pure black is no frame's colour: each digit comes out as -1 and the index as
    // -111.
    const auto digit = [](std::uint8_t value) { return static_cast<int>(std::lround((value - 20) / 23.0)); };
    return digit(red) + 10 * digit(green) + 100 * digit(blue);
}

namespace {

void check(int result, const char* what) {
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// Owns the format context and the open file. Streams have to be added and described between
// construction and `open`, because the header is written from them. The destructor only closes and
// frees; the trailer is left to the caller, after the last packet.
struct Muxer {
    AVFormatContext* format = nullptr;

    Muxer(const std::filesystem::path& path, const std::string& container) {
        check(avformat_alloc_output_context2(&format, nullptr, container.c_str(), path.c_str()), "muxer");
    }
    ~Muxer() {
        if (format && format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
    }
    void open() {
        check(avio_open(&format->pb, format->url, AVIO_FLAG_WRITE), "open");
        check(avformat_write_header(format, nullptr), "header");
    }
};

// Sends `frame` (or the end, for nullptr) and writes every packet that comes out.
void encode(AVCodecContext* codec, AVFrame* frame, AVFormatContext* format, AVStream* stream) {
    // One frame in may give no packet or several out, since an encoder can hold frames back. The
    // loop takes what is ready and stops when the encoder wants more input or has reached its end.
    check(avcodec_send_frame(codec, frame), "encode");
    AVPacket* packet = av_packet_alloc();
    while (avcodec_receive_packet(codec, packet) == 0) {
        // One tick of the codec's time base, which for a video is one frame. It is set before the
        // rescale so that it is converted along with the timestamps.
        if (packet->duration == 0) packet->duration = 1;
        // Writing the header may have changed the stream's time base, so it is read here and not
        // assumed to match the codec's.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        check(av_interleaved_write_frame(format, packet), "write");
    }
    av_packet_free(&packet);
}

}  // namespace

void writeVideo(const std::filesystem::path& path, const VideoSpec& picture) {
    Muxer muxer(path, picture.container);
    const AVCodec* encoder = avcodec_find_encoder_by_name(picture.encoder.c_str());
    if (!encoder) throw std::runtime_error("no encoder " + picture.encoder);
    AVStream* stream = avformat_new_stream(muxer.format, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->width = picture.width;
    codec->height = picture.height;
    // With one tick per frame, frame i has pts i and is shown at i / framesPerSecond seconds.
    codec->time_base = AVRational{1, picture.framesPerSecond};
    codec->framerate = AVRational{picture.framesPerSecond, 1};
    codec->gop_size = picture.keyFrameInterval;
    codec->max_b_frames = picture.bFrames;
    codec->pix_fmt = encoder->pix_fmts ? encoder->pix_fmts[0] : AV_PIX_FMT_YUV420P;
    // A fixed, low quantiser keeps the colours close enough for `frameIndex` to read them back.
    codec->qmin = codec->qmax = 2;
    // Key frames exactly every `keyFrameInterval` frames: no extra ones at changes of scene.
    av_opt_set_int(codec, "sc_threshold", 1'000'000'000, AV_OPT_SEARCH_CHILDREN);
    // Containers such as MP4 keep the codec's headers in their own header and not in the packets.
    // The encoder has to know this before avcodec_open2.
    if (muxer.format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(codec, encoder, nullptr), "encoder");
    // Only an opened context holds the encoder's final parameters and extradata, so the copy
    // cannot come earlier.
    check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
    stream->time_base = codec->time_base;
    if (picture.rotation != 0) {
        // A 3 × 3 matrix of 32-bit integers. It has to be attached before `open` writes the
        // stream's description.
        auto* matrix = reinterpret_cast<std::int32_t*>(av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
        av_display_rotation_set(matrix, picture.rotation);
    }
    muxer.open();

    AVFrame* rgb = av_frame_alloc();
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = picture.width;
    rgb->height = picture.height;
    check(av_frame_get_buffer(rgb, 0), "frame");
    AVFrame* frame = av_frame_alloc();
    frame->format = codec->pix_fmt;
    frame->width = picture.width;
    frame->height = picture.height;
    check(av_frame_get_buffer(frame, 0), "frame");
    SwsContext* scaler = sws_getContext(picture.width, picture.height, AV_PIX_FMT_RGB24, picture.width, picture.height, codec->pix_fmt,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr);
    for (int i = 0; i < picture.frameCount; ++i) {
        const auto color = frameColor(i);
        for (int y = 0; y < picture.height; ++y) {
            std::uint8_t* row = rgb->data[0] + y * rgb->linesize[0];
            const bool black = picture.splitFrames && y >= picture.height / 2;
            for (int x = 0; x < picture.width; ++x) {
                for (int c = 0; c < 3; ++c) row[x * 3 + c] = black ? 0 : color[c];
            }
        }
        // The encoder may still refer to the last picture's buffer. In that case this gives the
        // frame a new one, so that the scaler does not paint over a picture waiting to be encoded.
        check(av_frame_make_writable(frame), "writable");
        sws_scale(scaler, rgb->data, rgb->linesize, 0, picture.height, frame->data, frame->linesize);
        frame->pts = i;
        encode(codec, frame, muxer.format, stream);
    }
    // The null frame drains the packets the encoder still holds. They have to be written before
    // the trailer, which completes the file.
    encode(codec, nullptr, muxer.format, stream);
    check(av_write_trailer(muxer.format), "trailer");
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_frame_free(&rgb);
    avcodec_free_context(&codec);
}

// No encoder is involved: the stream is declared by hand as MJPEG of 32 × 32 pixels, so the
// container can be opened and lists a video although its packets hold no pictures.
void writeUndecodableVideo(const std::filesystem::path& path) {
    Muxer muxer(path, "matroska");
    AVStream* stream = avformat_new_stream(muxer.format, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    stream->codecpar->width = 32;
    stream->codecpar->height = 32;
    stream->time_base = AVRational{1, 10};
    muxer.open();
    for (int i = 0; i < 10; ++i) {
        // Seeds 7 to 16 give each packet different junk that is the same on every run.
        const Bytes junk = randomBytes(200, static_cast<std::uint32_t>(i) + 7);
        AVPacket* packet = av_packet_alloc();
        check(av_new_packet(packet, static_cast<int>(junk.size())), "packet");
        std::memcpy(packet->data, junk.data(), junk.size());
        packet->pts = packet->dts = i;
        packet->duration = 1;
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = stream->index;
        // Until here times count in tenths of a second; with a stream time base of a millisecond,
        // packet 3 moves from 3 to 300.
        av_packet_rescale_ts(packet, AVRational{1, 10}, stream->time_base);
        check(av_interleaved_write_frame(muxer.format, packet), "write");
        av_packet_free(&packet);
    }
    check(av_write_trailer(muxer.format), "trailer");
}

// MARK: Audio

void writeAudio(const std::filesystem::path& path, const AudioSpec& picture) {
    Muxer muxer(path, picture.flac ? "flac" : "wav");
    const AVCodec* encoder = avcodec_find_encoder(picture.flac ? AV_CODEC_ID_FLAC : AV_CODEC_ID_PCM_S16LE);
    AVStream* stream = avformat_new_stream(muxer.format, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->sample_rate = picture.sampleRate;
    codec->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&codec->ch_layout, picture.channels);
    codec->time_base = AVRational{1, picture.sampleRate};
    check(avcodec_open2(codec, encoder, nullptr), "encoder");
    check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
    stream->time_base = codec->time_base;
    muxer.open();

    const auto total = static_cast<std::int64_t>(std::llround(picture.seconds * picture.sampleRate));
    // Encoders of fixed frame sizes take whole frames (but the last).
    const int block = codec->frame_size > 0 ? codec->frame_size : 4096;
    AVFrame* frame = av_frame_alloc();
    for (std::int64_t start = 0; start < total; start += block) {
        const int count = static_cast<int>(std::min<std::int64_t>(block, total - start));
        // Drops the last block's buffer and resets the frame's fields, which is why format, count,
        // rate and layout are set again in each pass. The new buffer also leaves alone what the
        // encoder may still refer to.
        av_frame_unref(frame);
        frame->format = AV_SAMPLE_FMT_S16;
        frame->nb_samples = count;
        frame->sample_rate = picture.sampleRate;
        check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout), "layout");
        check(av_frame_get_buffer(frame, 0), "frame");
        auto* samples = reinterpret_cast<std::int16_t*>(frame->data[0]);
        for (int i = 0; i < count; ++i) {
            // Time counts from the start of the sound and not of the block, so the wave runs on
            // without a jump between blocks.
            const double t = static_cast<double>(start + i) / picture.sampleRate;
            // An amplitude of up to 1 stays within 16 bits. The phase of 0.1 makes the sound start
            // off zero: at amplitude 0.5 the first sample is 16383.5 × sin 0.1, rounded to 1636.
            const auto value = static_cast<std::int16_t>(std::lround(32767 * picture.amplitude * std::sin(2 * M_PI * picture.frequency * t + 0.1)));
            for (int c = 0; c < picture.channels; ++c) samples[i * picture.channels + c] = value;
        }
        // The time base is one sample, so the number of the block's first sample is its timestamp.
        frame->pts = start;
        encode(codec, frame, muxer.format, stream);
    }
    encode(codec, nullptr, muxer.format, stream);
    check(av_write_trailer(muxer.format), "trailer");
    av_frame_free(&frame);
    avcodec_free_context(&codec);
}

}  // namespace korvel::media::test
