/*
 * Adapts libraw so that a raw photo can be taken from sensor values to output colours, either
 * through one long chain that calls libraw's own steps or through separate steps run by the
 * caller. The separate demosaic and colour conversion split the rows into bands, one record per
 * band, and all work in place on the shared image buffer. Member fields carry the state between
 * calls: white balance multipliers, the colour matrix the bands read, and the buffer's grown
 * capacity. A white balance temperature has to be set before the camera matrix is derived, and
 * that before colours are scaled.
 */
#include "wq_libraw.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wq_workdiv.h"
#include "wq_log.h"

namespace {

inline int lim(int x, int lo, int hi) {
    return std::max(lo, std::min(x, hi));
}
// Limits x to the range between y and z, whichever of the two is larger, so the caller need not
// order the bounds.
inline int ulim(int x, int y, int z) {
    return y < z ? lim(x, y, z) : lim(x, z, y);
}
inline int clip16(int x) {
    return lim(x, 0, 65535);
}

// Turns a libraw exception caught in wq_raw_process into its return code. An exception without a
// case of its own is reported as a data error.
int libraw_code(LibRaw_exceptions e) {
    switch (e) {
        case LIBRAW_EXCEPTION_ALLOC:
            return LIBRAW_UNSUFFICIENT_MEMORY;
        case LIBRAW_EXCEPTION_IO_EOF:
            return LIBRAW_IO_ERROR;
        case LIBRAW_EXCEPTION_CANCELLED_BY_CALLBACK:
            return LIBRAW_CANCELLED_BY_CALLBACK;
        case LIBRAW_EXCEPTION_BAD_CROP:
            return LIBRAW_BAD_CROP;
        case LIBRAW_EXCEPTION_TOOBIG:
            return LIBRAW_TOO_BIG;
        default:
            return LIBRAW_DATA_ERROR;
    }
}

// G / R and G / B of the camera's response to the white of a temperature;
// rows of the XYZ-to-camera matrix are summed in single precision.
template <typename M>
bool multipliers_for(const M& cam_xyz, int32_t kelvin, float* red, float* blue) {
    // Both outputs stay as they were on this path and on the green test below, so callers keep
    // their previous multipliers.
    if (kelvin < 1 || kelvin > 50000) return false;
    float xyz[3] = {0.0f, 0.0f, 0.0f};
    dclib_kelvin2XYZ(kelvin, xyz);
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 3; ++i) rgb[r] += static_cast<float>(cam_xyz[r][i]) * xyz[i];
    // Green is the reference and the numerator of both ratios. Written as a negated comparison,
    // the test also rejects NaN.
    if (!(rgb[1] > 0.0f)) return false;
    // A response of (0.5, 1.0, 0.8) gives red 2.0 and blue 1.25. A channel without a positive
    // response keeps its old multiplier, although the function still returns true.
    if (rgb[0] > 0.0f) *red = rgb[1] / rgb[0];
    if (rgb[2] > 0.0f) *blue = rgb[1] / rgb[2];
    return true;
}

}  // namespace

WQLibRaw::WQLibRaw(unsigned flags) : LibRaw(flags) {
    if (tls) std::memset(tls->pana_data.buf, 0, sizeof tls->pana_data.buf);
}

bool WQLibRaw::temperature_multipliers(const float cam_xyz[4][3], int32_t kelvin, float* red,
                                       float* blue) {
    return multipliers_for(cam_xyz, kelvin, red, blue);
}

void WQLibRaw::cam_xyz_coeff(float rgb_cam[3][4], double cam_xyz[4][3]) {
    camera_matrix_flag_ = true;
    LibRaw::cam_xyz_coeff(rgb_cam, cam_xyz);
    // The multipliers are worked out here and not in scale_colors, so a temperature set after this
    // call has no effect on them until the matrix is derived again. With no temperature set, the
    // call returns at once and they keep their values.
    multipliers_for(cam_xyz, user_temperature_, &user_mul_red_, &user_mul_blue_);
}

void WQLibRaw::scale_colors() {
    auto& P = imgdata.params;
    auto& C = imgdata.color;
    wq_log("scale_colors: pre_mul %g %g %g %g black %u maximum %u\n", C.pre_mul[0], C.pre_mul[1],
           C.pre_mul[2], C.pre_mul[3], C.black, C.maximum);
    float saved_user[4];
    // The options belong to the caller. What is overridden for the library call is saved here and
    // put back after it, so later steps see the original settings.
    std::memcpy(saved_user, P.user_mul, sizeof saved_user);
    const float saved_threshold = P.threshold;
    const double saved_aber0 = P.aber[0], saved_aber2 = P.aber[2];
    // libraw copies non-zero user multipliers into pre_mul; ours come only
    // from a colour temperature, with the fourth multiplier kept.
    if (camera_matrix_flag_ && user_temperature_ > 0) {
        P.user_mul[0] = user_mul_red_;
        P.user_mul[1] = 1.0f;
        P.user_mul[2] = user_mul_blue_;
        P.user_mul[3] = C.pre_mul[3];
    } else {
        std::memset(P.user_mul, 0, sizeof P.user_mul);
    }
    // A zero threshold turns off libraw's wavelet denoising, and factors of 1.0 turn off its
    // chromatic aberration scaling.
    P.threshold = 0.0f;
    P.aber[0] = P.aber[2] = 1.0;
    LibRaw::scale_colors();
    std::memcpy(P.user_mul, saved_user, sizeof saved_user);
    P.threshold = saved_threshold;
    P.aber[0] = saved_aber0;
    P.aber[2] = saved_aber2;
    wq_log("scale_colors: multipliers %g %g %g %g\n", C.pre_mul[0], C.pre_mul[1], C.pre_mul[2],
           C.pre_mul[3]);
    wq_log("scale_colors: %d x %d (buffer %d x %d)\n", imgdata.sizes.width, imgdata.sizes.height,
           imgdata.sizes.iwidth, imgdata.sizes.iheight);
}

// ---------------------------------------------------------------------------
// Banded steps

void WQLibRaw::run_bands(void* (*body)(void*), int32_t n, int32_t pass) {
    // The records and thread handles live on this stack frame, which is why the function must join
    // before it returns. The arrays hold kMaxBands entries and n is not checked here; the callers
    // limit it.
    BandRecord rec[kMaxBands];
    pthread_t tid[kMaxBands];
    bool started[kMaxBands] = {};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    for (int32_t k = 0; k < n; ++k) {
        // The record is complete before the thread starts, since the body reads its band and pass
        // from it at once.
        rec[k] = BandRecord{this, k, n, pass, 0};
        started[k] = tv::start_thread(&tid[k], &attr, body, &rec[k]) == 0;
        // Bands never share a written row, so one that cannot have a thread
        // of its own is simply done here.
        if (!started[k]) body(&rec[k]);
    }
    // The join is also the barrier between passes: ppg_interpolate relies on all green rows being
    // written when this function returns.
    for (int32_t k = 0; k < n; ++k)
        if (started[k]) pthread_join(tid[k], nullptr);
    pthread_attr_destroy(&attr);
}

void* WQLibRaw::ppg_threaded(void* arg) {
    auto* r = static_cast<BandRecord*>(arg);
    const int32_t h = r->self->imgdata.sizes.height;
    // Integer division leaves a remainder that the last band takes. With 1003 rows and 4 bands, s
    // is 250 and the last band runs to the bottom of the image. Callers keep the band count at or
    // below the height, so s is at least 1.
    const int32_t s = h / r->count;
    const bool last = r->band == r->count - 1;
    if (r->pass == 1) {
        // The band's rows of the green pass: k*s .. s*(k+1)-1.
        const int32_t first = r->band == 0 ? 1 : r->band * s - 2;
        const int32_t end = last ? h - 1 : s * (r->band + 1) + 2;
        // The two-row margins cancel out here. With 100 rows and 4 bands, band 1 has first 23 and
        // end 52, so it computes rows 25 to 49. Band 0 starts at row 3 and the last band stops
        // before height - 3, which matches the single-band run.
        r->self->ppg_pass(1, first + 2, end - 2);
        r->result = end;
    } else {
        // The colour passes of neighbouring bands would compute the same
        // values on four shared rows; each row is given to one band only.
        const int32_t first = r->band * s;
        const int32_t end = last ? h : s * (r->band + 1);
        // Both colour passes can run back to back without waiting for other bands. From
        // neighbouring rows they read green, already final, and the red or blue sample the sensor
        // recorded there, which neither pass overwrites.
        r->self->ppg_pass(2, first, end);
        r->self->ppg_pass(3, first, end);
        r->result = end;
    }
    return nullptr;
}

// Pass 1 estimates green at red and blue pixels, pass 2 red and blue at green pixels, and pass 3
// the opposite colour at red and blue pixels. Each pass limits its row range to what its
// neighbourhood can reach.
void WQLibRaw::ppg_pass(int pass, int32_t first, int32_t end) {
    const int width = imgdata.sizes.width, height = imgdata.sizes.height;
    ushort(*image)[4] = imgdata.image;
    // Steps to the right and down come first; the negative entry after them ends the direction
    // loops. Pass 3 adds adjacent entries to get the two diagonals, width + 1 and width - 1.
    const int dir[5] = {1, width, -1, -width, 1};
    int diff[2] = {0, 0}, guess[2] = {0, 0};
    if (pass == 1) {
        // The green filter looks three pixels away in each direction, so three rows and columns at
        // every edge are left to border_interpolate.
        first = std::max(first, 3);
        end = std::min(end, height - 3);
        for (int row = first; row < end; row++)
            for (int col = 3 + (FC(row, 3) & 1), c = FC(row, col); col < width - 3; col += 2) {
                ushort(*pix)[4] = image + static_cast<int64_t>(row) * width + col;
                int i, d;
                for (i = 0; (d = dir[i]) > 0; i++) {
                    // This is four times the green estimate: twice the sum of both greens and the
                    // centre, less the same-colour samples two pixels away. With greens 100 and
                    // 104, centre 90 and outer samples 80, it is 588 - 160 = 428, so 107 after the
                    // shift.
                    guess[i] =
                        (pix[-d][1] + pix[0][c] + pix[d][1]) * 2 - pix[-2 * d][c] - pix[2 * d][c];
                    diff[i] =
                        (std::abs(pix[-2 * d][c] - pix[0][c]) +
                         std::abs(pix[2 * d][c] - pix[0][c]) + std::abs(pix[-d][1] - pix[d][1])) *
                            3 +
                        (std::abs(pix[3 * d][1] - pix[d][1]) +
                         std::abs(pix[-3 * d][1] - pix[-d][1])) *
                            2;
                }
                // Takes the direction with the smaller gradient, so the estimate runs along an
                // edge and not across it. Equal gradients choose the horizontal one.
                d = dir[i = diff[0] > diff[1]];
                // The estimate may not leave the range of the two greens beside it: 107 between
                // greens 100 and 104 becomes 104. This also catches negative estimates.
                pix[0][1] = ulim(guess[i] >> 2, pix[d][1], pix[-d][1]);
            }
        return;
    }
    // The colour passes look one pixel away, so the outermost rows and columns are enough of a
    // margin.
    first = std::max(first, 1);
    end = std::min(end, height - 1);
    if (pass == 2) {
        for (int row = first; row < end; row++)
            for (int col = 1 + (FC(row, 2) & 1), c = FC(row, col + 1); col < width - 1; col += 2) {
                ushort(*pix)[4] = image + static_cast<int64_t>(row) * width + col;
                int d;
                // The horizontal neighbours hold one colour and the vertical ones the other, hence
                // c flips between 0 and 2 after each direction. The missing colour is the
                // neighbours' average corrected by the green difference: samples 50 and 54, own
                // green 100, neighbouring greens 96 and 100 give 108 / 2 = 54.
                for (int i = 0; (d = dir[i]) > 0; c = 2 - c, i++)
                    pix[0][c] = clip16(
                        (pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1]) >> 1);
            }
        return;
    }
    for (int row = first; row < end; row++)
        for (int col = 1 + (FC(row, 1) & 1), c = 2 - FC(row, col); col < width - 1; col += 2) {
            ushort(*pix)[4] = image + static_cast<int64_t>(row) * width + col;
            int d;
            for (int i = 0; (d = dir[i] + dir[i + 1]) > 0; i++) {
                diff[i] = std::abs(pix[-d][c] - pix[d][c]) + std::abs(pix[-d][1] - pix[0][1]) +
                          std::abs(pix[d][1] - pix[0][1]);
                guess[i] = pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1];
            }
            // Each guess is twice the colour value, so one guess is halved and the sum of two
            // equally good ones is divided by four.
            if (diff[0] != diff[1])
                pix[0][c] = clip16(guess[diff[0] > diff[1]] >> 1);
            else
                pix[0][c] = clip16((guess[0] + guess[1]) >> 2);
        }
}

int32_t WQLibRaw::ppg_orig(int32_t first, int32_t end) {
    // Green has to be finished first because both colour passes read it. For the whole image,
    // first 1 and end height - 1, this covers rows 3 to height - 4.
    ppg_pass(1, first + 2, end - 2);
    ppg_pass(2, first, end);
    ppg_pass(3, first, end);
    return end;
}

void WQLibRaw::ppg_interpolate(int32_t threads) {
    if (!imgdata.image || imgdata.sizes.width < 1 || imgdata.sizes.height < 1) return;
    // Fills the three-pixel frame that the green pass skips. It runs before the bands because the
    // colour passes read green from that frame.
    border_interpolate(3);
    const int32_t h = imgdata.sizes.height;
    // Limiting by the height gives each band at least one row: 16 threads on an 8-row image make 8
    // bands. A zero or negative thread count ends up in the single-band run.
    const int32_t n = std::min<int32_t>({threads, kMaxBands, h});
    if (n < 2) {
        ppg_orig(1, h - 1);
        return;
    }
    // Every green value the colour passes read must be final, so the green
    // pass of all bands ends before the colour passes start.
    run_bands(&WQLibRaw::ppg_threaded, n, 1);
    run_bands(&WQLibRaw::ppg_threaded, n, 2);
}

void* WQLibRaw::convert_threaded(void* arg) {
    auto* r = static_cast<BandRecord*>(arg);
    const int32_t h = r->self->imgdata.sizes.height;
    const int32_t s = h / r->count;
    const int32_t first = r->band * s;
    // Rows lost to the integer division go to the last band, so the bands cover the image without
    // gaps or overlap.
    const int32_t end = r->band == r->count - 1 ? h : s * (r->band + 1);
    r->result = r->self->convert_orig(first, end);
    return nullptr;
}

int32_t WQLibRaw::convert_orig(int32_t first, int32_t end) {
    const int width = imgdata.sizes.width;
    const int colors = imgdata.idata.colors;
    const auto& IO = libraw_internal_data.internal_output_params;
    if (IO.raw_color) {
        // No colour conversion, but the two greens asked to be mixed are
        // still averaged into channel 1.
        if (IO.mix_green)
            for (int32_t row = first; row < end; ++row) {
                ushort* img = imgdata.image[static_cast<int64_t>(row) * width];
                for (int col = 0; col < width; ++col, img += 4)
                    img[1] = static_cast<ushort>((img[1] + img[3]) >> 1);
            }
        return end - first;
    }
    for (int32_t row = first; row < end; ++row) {
        ushort* img = imgdata.image[static_cast<int64_t>(row) * width];
        for (int col = 0; col < width; ++col, img += 4) {
            float out[3] = {0.0f, 0.0f, 0.0f};
            // The sums are complete before any channel is written back, since the pixel is
            // converted in place and each output depends on all its inputs.
            for (int c = 0; c < colors && c < 4; ++c) {
                out[0] += out_cam_[0][c] * img[c];
                out[1] += out_cam_[1][c] * img[c];
                out[2] += out_cam_[2][c] * img[c];
            }
            // Casting a float outside the int range is undefined, so the value is first held
            // within two thousand million either way and then clipped to 16 bits.
            for (int c = 0; c < 3; ++c)
                img[c] = static_cast<ushort>(
                    clip16(static_cast<int>(std::max(-2.0e9f, std::min(out[c], 2.0e9f)))));
        }
    }
    return end - first;
}

void WQLibRaw::convert_to_rgb_loop(float out_cam[3][4]) {
    // libraw's convert_to_rgb calls this override. A zero thread count means the call came from
    // wq_raw_process, which wants the library's own loop and histogram.
    if (convert_threads_ == 0) {
        LibRaw::convert_to_rgb_loop(out_cam);
        return;
    }
    // A band body receives only its record, so the matrix is handed over through this member. It
    // must be in place before a band starts.
    std::memcpy(out_cam_, out_cam, sizeof out_cam_);
    auto* histo = libraw_internal_data.output_data.histogram;
    std::memset(histo, 0, sizeof(int) * LIBRAW_HISTOGRAM_SIZE * 4);
    const int32_t h = imgdata.sizes.height;
    if (convert_histo_) {
        convert_orig(0, h);
        const int colors = std::min(imgdata.idata.colors, 4);
        const int64_t pixels = static_cast<int64_t>(h) * imgdata.sizes.width;
        // Counts the converted values, after the conversion and on one thread because all rows
        // share the counters. Dropping three bits maps 0..65535 to bins 0..8191.
        for (int64_t i = 0; i < pixels; ++i)
            for (int c = 0; c < colors; ++c) histo[c][imgdata.image[i][c] >> 3]++;
        return;
    }
    const int32_t n = std::min<int32_t>({convert_threads_, kMaxBands, std::max(h, 1)});
    if (n < 2)
        convert_orig(0, h);
    else
        run_bands(&WQLibRaw::convert_threaded, n, 0);
}

void WQLibRaw::ensure_histogram() {
    auto& h = libraw_internal_data.output_data.histogram;
    // An existing table is kept. When the allocation fails, merror throws; wq_raw_process turns
    // that into an error code, while the two conversion methods let it through to their caller.
    if (!h) {
        h = static_cast<int(*)[LIBRAW_HISTOGRAM_SIZE]>(malloc(sizeof(*h) * 4));
        merror(h, "WQLibRaw::ensure_histogram()");
    }
}

void WQLibRaw::convert_to_rgb(int32_t threads) {
    if (!imgdata.image) return;
    ensure_histogram();
    // At least 1, because 0 would select libraw's own loop in the override. It goes back to 0
    // after the conversion for the same reason.
    convert_threads_ = std::max(threads, 1);
    convert_histo_ = false;
    LibRaw::convert_to_rgb();
    convert_threads_ = 0;
    // Comes after the conversion because convert_orig uses the colour count to decide how many
    // channels enter the matrix product.
    mixed_greens_to_three_colours();
}

void WQLibRaw::convert_to_rgb_with_histo() {
    if (!imgdata.image) return;
    ensure_histogram();
    convert_threads_ = 1;
    convert_histo_ = true;
    LibRaw::convert_to_rgb();
    convert_threads_ = 0;
    convert_histo_ = false;
    mixed_greens_to_three_colours();
}

void WQLibRaw::mixed_greens_to_three_colours() {
    // libraw drops the fourth colour only for a converted image; mixed greens
    // leave three colours as well.
    if (imgdata.idata.colors == 4 &&
        (imgdata.params.output_color || libraw_internal_data.internal_output_params.mix_green))
        imgdata.idata.colors = 3;
}

// ---------------------------------------------------------------------------
// Geometry steps

uint64_t WQLibRaw::image_capacity() const {
    // Once the buffer has grown, the libraw sizes no longer describe it, so the recorded count
    // takes precedence.
    if (image_pixels_) return image_pixels_;
    return static_cast<uint64_t>(imgdata.sizes.iwidth) * imgdata.sizes.iheight;
}

bool WQLibRaw::grow_image(uint64_t pixels) {
    if (pixels <= image_capacity()) return true;
    // On failure realloc leaves the old block in place, and imgdata.image still points to it. On
    // success the block may have moved, so pointers into the image taken earlier must not be used
    // again.
    void* p = realloc(imgdata.image, pixels * sizeof(*imgdata.image));
    if (!p) return false;
    imgdata.image = static_cast<ushort(*)[4]>(p);
    image_pixels_ = pixels;
    return true;
}

void WQLibRaw::fuji_rotate() {
    auto& IO = libraw_internal_data.internal_output_params;
    auto& S = imgdata.sizes;
    if (!IO.fuji_width || !imgdata.image) return;
    // Without shrinking this takes one off the width, 1000 to 999; with shrink 1 it halves it,
    // rounding down, 1000 to 500.
    IO.fuji_width = (IO.fuji_width + IO.shrink - 1) >> IO.shrink;
    const double step = std::sqrt(0.5);
    // The output is measured along the diagonals. A fuji_width of 999 and a height of 3000 give
    // 1412 by 2829 pixels. Sizes beyond 65535 are refused because the size fields are 16 bits
    // wide.
    const int64_t wide = static_cast<int64_t>(IO.fuji_width / step);
    const int64_t high = static_cast<int64_t>((S.height - IO.fuji_width) / step);
    if (wide < 1 || high < 1 || wide > 65535 || high > 65535) return;
    const uint64_t pixels = static_cast<uint64_t>(wide) * high;
    // Zeroed memory matters: output pixels whose source lies outside the image are skipped below
    // and stay black.
    ushort(*img)[4] = static_cast<ushort(*)[4]>(std::calloc(pixels, sizeof(*img)));
    if (!img) return;
    const int width = S.width, height = S.height;
    const int colors = std::min(imgdata.idata.colors, 4);
    for (int64_t row = 0; row < high; row++)
        for (int64_t col = 0; col < wide; col++) {
            // Maps an output pixel back to its source position. With fuji_width 999, output (0, 0)
            // comes from row 999, column 0, and moving right along the output row climbs
            // diagonally towards row 0.
            const float r = static_cast<float>(IO.fuji_width + (row - col) * step);
            const float c = static_cast<float>((row + col) * step);
            // Positions just above -1 truncate to the first row or column,
            // as the library's unsigned conversion does; further out they
            // lie outside the image.
            if (r <= -1.0f || c <= -1.0f) continue;
            const int64_t ur = static_cast<int64_t>(r), uc = static_cast<int64_t>(c);
            // The interpolation reads the next row and column too, so the last ones cannot be a
            // starting point.
            if (ur > height - 2 || uc > width - 2) continue;
            const float fr = r - ur, fc = c - uc;
            ushort(*pix)[4] = imgdata.image + ur * width + uc;
            for (int i = 0; i < colors; i++)
                img[row * wide + col][i] =
                    static_cast<ushort>((pix[0][i] * (1 - fc) + pix[1][i] * fc) * (1 - fr) +
                                        (pix[width][i] * (1 - fc) + pix[width + 1][i] * fc) * fr);
        }
    // The buffer is touched only after the whole result exists, since the loop above reads from
    // it. If it cannot grow, the original image is still intact.
    if (!grow_image(pixels)) {
        std::free(img);
        return;
    }
    std::memcpy(imgdata.image, img, pixels * sizeof(*img));
    std::free(img);
    S.width = static_cast<ushort>(wide);
    S.height = static_cast<ushort>(high);
    // Zero marks the rotation as done; another call returns at its first test.
    IO.fuji_width = 0;
}

void WQLibRaw::stretch() {
    auto& S = imgdata.sizes;
    const double aspect = S.pixel_aspect;
    // Square pixels need no work. The negated comparison turns away zero, negative and NaN ratios
    // before they are used as divisors.
    if (aspect == 1.0 || !(aspect > 0.0) || !imgdata.image) return;
    const int width = S.width, height = S.height;
    const int colors = std::min(imgdata.idata.colors, 4);
    if (width < 1 || height < 1) return;
    if (aspect < 1.0) {
        // A ratio below 1 adds rows: 1000 rows at 0.8 become 1250. The half rounds to the nearest
        // count.
        const double nd = height / aspect + 0.5;
        if (nd > 65535.0) return;
        const int64_t newdim = static_cast<int64_t>(nd);
        const uint64_t pixels = static_cast<uint64_t>(newdim) * width;
        ushort(*img)[4] = static_cast<ushort(*)[4]>(std::calloc(pixels, sizeof(*img)));
        if (!img) return;
        double rc = 0.0;
        for (int64_t row = 0; row < newdim; row++, rc += aspect) {
            // Output row 3 at ratio 0.8 lies at 2.4, so it mixes 60% of source row 2 with 40% of
            // row 3. The limit keeps the sum of steps within the image, and on the last row pix1
            // repeats pix0.
            const int64_t r = std::min<int64_t>(static_cast<int64_t>(rc), height - 1);
            const double frac = rc - r;
            const ushort* pix0 = imgdata.image[r * width];
            const ushort* pix1 = r + 1 < height ? pix0 + static_cast<int64_t>(width) * 4 : pix0;
            for (int col = 0; col < width; col++, pix0 += 4, pix1 += 4)
                for (int c = 0; c < colors; c++)
                    img[row * width + col][c] =
                        static_cast<ushort>(pix0[c] * (1 - frac) + pix1[c] * frac + 0.5);
        }
        if (!grow_image(pixels)) {
            std::free(img);
            return;
        }
        std::memcpy(imgdata.image, img, pixels * sizeof(*img));
        std::free(img);
        S.height = static_cast<ushort>(newdim);
    } else {
        // A ratio above 1 adds columns instead: 1000 columns at 1.25 become 1250, and the source
        // position advances by 1 / 1.25 = 0.8 per output column.
        const double nd = width * aspect + 0.5;
        if (nd > 65535.0) return;
        const int64_t newdim = static_cast<int64_t>(nd);
        const uint64_t pixels = static_cast<uint64_t>(newdim) * height;
        ushort(*img)[4] = static_cast<ushort(*)[4]>(std::calloc(pixels, sizeof(*img)));
        if (!img) return;
        double rc = 0.0;
        for (int64_t col = 0; col < newdim; col++, rc += 1 / aspect) {
            const int64_t cc = std::min<int64_t>(static_cast<int64_t>(rc), width - 1);
            const double frac = rc - cc;
            const ushort* pix0 = imgdata.image[cc];
            const ushort* pix1 = cc + 1 < width ? pix0 + 4 : pix0;
            // The outer loop runs over columns, so both source pointers walk down the image by a
            // full row of four-channel pixels.
            for (int row = 0; row < height; row++, pix0 += static_cast<int64_t>(width) * 4,
                     pix1 += static_cast<int64_t>(width) * 4)
                for (int c = 0; c < colors; c++)
                    img[row * newdim + col][c] =
                        static_cast<ushort>(pix0[c] * (1 - frac) + pix1[c] * frac + 0.5);
        }
        if (!grow_image(pixels)) {
            std::free(img);
            return;
        }
        std::memcpy(imgdata.image, img, pixels * sizeof(*img));
        std::free(img);
        S.width = static_cast<ushort>(newdim);
    }
}

// ---------------------------------------------------------------------------
// Highlight recovery and the processing chain

int64_t WQLibRaw::highlight_recovery() {
    const float* mul = imgdata.color.pre_mul;
    const int colors = std::max(1, std::min(imgdata.idata.colors, 4));
    int imin = 0, imax = 0;
    if (colors >= 2)
        for (int c = 1; c < colors; ++c) {
            if (mul[c] < mul[imin]) imin = c;
            if (mul[c] > mul[imax]) imax = c;
        }
    // The blend target is one of the three channels the recovery writes.
    if (imax > 2) imax = 1;
    // Scales by the smallest multiplier, so that n below is compared on the scale of the least
    // amplified channel.
    const float s = mul[imin] > 0.0f ? 1.0f / mul[imin] : 1.0f;
    const int64_t pixels = static_cast<int64_t>(imgdata.sizes.width) * imgdata.sizes.height;
    int64_t blended = 0;
    if (!imgdata.image) return 0;
    for (int64_t i = 0; i < pixels; ++i) {
        ushort* p = imgdata.image[i];
        const float n = std::min({s * p[0], s * p[1], s * p[2]});
        // The limit is 65535 - 32000, where f is exactly 1, so blending sets in without a step and
        // f falls to 0 at 65535.
        if (n < 33535.0f) continue;
        const float f = std::max(65535.0f - n, 0.0f) / 32000.0f;
        // With s = 1, pixel (60000, 49535, 52000) and target channel 0, n is 49535 and f 0.5, so
        // the pixel becomes (60000, 54767, 56000).
        const ushort target = p[imax];
        for (int c = 0; c < 3; ++c) {
            const double v = p[c] * f + target * (1.0 - static_cast<double>(f));
            p[c] = static_cast<ushort>(std::max(0.0, std::min(v, 65535.0)));
        }
        // Pixels with f = 0 are replaced by the target entirely and are not counted; the count
        // covers partial blends.
        if (f > 0.0f && f < 1.0f) ++blended;
    }
    return blended;
}

int32_t WQLibRaw::mend_radc_left_columns() {
    libraw_decoder_info_t di;
    get_decoder_info(&di);
    const auto& S = imgdata.sizes;
    if (!di.decoder_name || std::strcmp(di.decoder_name, "kodak_radc_load_raw()") != 0 ||
        !imgdata.image || !imgdata.idata.filters || S.width < 4)
        return 0;
    // Two columns to the right hold the same filter colours.
    for (int64_t row = 0; row < S.height; ++row) {
        ushort(*p)[4] = imgdata.image + row * S.width;
        std::memcpy(p[0], p[2], sizeof p[0]);
        std::memcpy(p[1], p[3], sizeof p[1]);
    }
    return 2;
}

int32_t WQLibRaw::wq_raw_process(RawInfo* info) {
    // The raw data must have been loaded, since the steps below start from it.
    if ((imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK) < LIBRAW_PROGRESS_LOAD_RAW)
        return LIBRAW_OUT_OF_ORDER_CALL;
    auto& O = imgdata.params;
    auto& C = imgdata.color;
    auto& S = imgdata.sizes;
    auto& P1 = imgdata.idata;
    auto& IO = libraw_internal_data.internal_output_params;
    try {
        int no_crop = 1;
        // An unset crop size is -1, whose complement is zero, so a crop counts as requested when
        // both width and height are set. The bad pixel list and the dark frame are then left out.
        if (~O.cropbox[2] && ~O.cropbox[3]) no_crop = 0;
        libraw_decoder_info_t di;
        get_decoder_info(&di);
        const bool is_bayer = P1.filters || P1.colors == 1;
        // Black can be subtracted while the raw data is copied, but not when bad pixels, a dark
        // frame or zero removal still have to work on the values before subtraction.
        const int subtract_inline = !O.bad_pixels && !O.dark_frame && is_bayer && !IO.zero_is_bad;
        int rc = raw2image_ex(subtract_inline);
        if (rc != LIBRAW_SUCCESS) return rc;
        mend_radc_left_columns();
        // raw2image_ex has set up the image buffer again, so a capacity recorded for an earlier
        // image no longer applies.
        image_pixels_ = 0;
        const int save_4color = O.four_color_rgb;
        if (IO.zero_is_bad) {
            remove_zeroes();
            imgdata.progress_flags |= LIBRAW_PROGRESS_REMOVE_ZEROES;
        }
        if (O.bad_pixels && no_crop) {
            bad_pixels(O.bad_pixels);
            imgdata.progress_flags |= LIBRAW_PROGRESS_BAD_PIXELS;
        }
        if (O.dark_frame && no_crop) {
            subtract(O.dark_frame);
            imgdata.progress_flags |= LIBRAW_PROGRESS_DARK_FRAME;
        }
        if (callbacks.pre_subtractblack_cb) (callbacks.pre_subtractblack_cb)(this);
        // The default is 3, AHD, or 2, PPG, for a sensor with a fuji_width. A user value of zero
        // or more replaces it.
        int quality = 2 + !IO.fuji_width;
        if (O.user_qual >= 0) quality = O.user_qual;
        if (!subtract_inline || !C.data_maximum) {
            adjust_bl();
            subtract_black_internal();
        }
        if (!(di.decoder_flags & LIBRAW_DECODER_FIXEDMAXC)) adjust_maximum();
        // Has to follow adjust_maximum, so that the user's saturation level has the last word.
        if (O.user_sat > 0) C.maximum = O.user_sat;
        if (P1.is_foveon) {
            const int64_t n = static_cast<int64_t>(S.height) * S.width;
            // These samples are signed values kept in unsigned storage. A stored 65535 means -1
            // and would otherwise count as the brightest value.
            for (int64_t i = 0; i < n; i++)
                for (int c = 0; c < 4; c++)
                    if (static_cast<short>(imgdata.image[i][c]) < 0) imgdata.image[i][c] = 0;
            imgdata.progress_flags |= LIBRAW_PROGRESS_FOVEON_INTERPOLATE;
        }
        if (O.green_matching && !O.half_size) green_matching();
        if (callbacks.pre_scalecolors_cb) (callbacks.pre_scalecolors_cb)(this);
        if (!O.no_auto_scale) {
            // The qualified call bypasses this class's scale_colors, so the user multipliers,
            // threshold and aberration options apply in this chain.
            LibRaw::scale_colors();
            imgdata.progress_flags |= LIBRAW_PROGRESS_SCALE_COLORS;
        }
        if (callbacks.pre_preinterpolate_cb) (callbacks.pre_preinterpolate_cb)(this);
        pre_interpolate();
        imgdata.progress_flags |= LIBRAW_PROGRESS_PRE_INTERPOLATE;
        int iterations = -1, dcb_enhance = 1, noiserd = 0;
        if (O.dcb_iterations >= 0) iterations = O.dcb_iterations;
        if (O.dcb_enhance_fl >= 0) dcb_enhance = O.dcb_enhance_fl;
        if (O.fbdd_noiserd >= 0) noiserd = O.fbdd_noiserd;
        if (O.exp_correc > 0) exp_bef(O.exp_shift, O.exp_preser);
        if (callbacks.pre_interpolate_cb) (callbacks.pre_interpolate_cb)(this);
        if (P1.filters && !O.no_interpolation) {
            if (noiserd > 0 && P1.colors == 3 && P1.filters) fbdd(noiserd);
            // The order of the tests decides: callbacks come before any quality setting, and
            // qualities 0 and 1 before the X-Trans method. Quality 2 on a sensor without a Bayer
            // pattern passes on to the later tests.
            if (P1.filters > 1000 && callbacks.interpolate_bayer_cb)
                (callbacks.interpolate_bayer_cb)(this);
            else if (P1.filters == 9 && callbacks.interpolate_xtrans_cb)
                (callbacks.interpolate_xtrans_cb)(this);
            else if (quality == 0)
                lin_interpolate();
            else if (quality == 1 || P1.colors > 3)
                vng_interpolate();
            else if (quality == 2 && P1.filters > 1000)
                LibRaw::ppg_interpolate();
            else if (P1.filters == LIBRAW_XTRANS)
                xtrans_interpolate(quality > 2 ? 3 : 1);
            else if (quality == 3)
                ahd_interpolate();
            else if (quality == 4)
                dcb(iterations, dcb_enhance);
            else if (quality == 11)
                dht_interpolate();
            else if (quality == 12)
                aahd_interpolate();
            else {
                // Reached by a quality no test above accepts, such as 7; the warning tells the
                // caller that another method was used.
                ahd_interpolate();
                imgdata.process_warnings |= LIBRAW_WARN_FALLBACK_TO_AHD;
            }
            imgdata.progress_flags |= LIBRAW_PROGRESS_INTERPOLATE;
        }
        if (IO.mix_green) {
            // Set before the next test, so that an image with mixed greens also gets the median
            // filter or its callback.
            P1.colors = 3;
            const int64_t n = static_cast<int64_t>(S.height) * S.width;
            for (int64_t i = 0; i < n; i++)
                imgdata.image[i][1] = (imgdata.image[i][1] + imgdata.image[i][3]) >> 1;
            imgdata.progress_flags |= LIBRAW_PROGRESS_MIX_GREEN;
        }
        if (!P1.is_foveon && P1.colors == 3) {
            if (callbacks.post_interpolate_cb)
                (callbacks.post_interpolate_cb)(this);
            else
                median_filter();
            imgdata.progress_flags |= LIBRAW_PROGRESS_MEDIAN_FILTER;
        }
        if (O.highlight == 2) {
            blend_highlights();
            imgdata.progress_flags |= LIBRAW_PROGRESS_HIGHLIGHTS;
        }
        // A Foveon image with mode 100 fails this test and goes to libraw's recover_highlights in
        // the branch below.
        if (O.highlight == 100 && !P1.is_foveon) {
            const int64_t blended = highlight_recovery();
            imgdata.progress_flags |= LIBRAW_PROGRESS_HIGHLIGHTS;
            if (info) {
                float m = INFINITY, M = 0.0f;
                for (int c = 0; c < 4; ++c) {
                    m = std::min(m, C.pre_mul[c]);
                    M = std::max(M, C.pre_mul[c]);
                }
                // Multipliers (2.0, 1.0, 1.5, 1.0) are stored as 2000. The ratio is not written
                // unless all four are positive.
                if (m > 0.0f && M > 0.0f) info->v[19] = static_cast<int32_t>(M / m * 1000.0f);
                const float pixels = static_cast<float>(static_cast<int64_t>(S.width) * S.height);
                // The sign carries a second fact: it flips when more than one pixel in a thousand
                // was partly blended, above 12000 in a 12-million-pixel image.
                if (pixels > 0.0f && static_cast<float>(blended) / pixels > 0.001f)
                    info->v[19] = -info->v[19];
            }
        } else if (O.highlight > 2) {
            recover_highlights();
            imgdata.progress_flags |= LIBRAW_PROGRESS_HIGHLIGHTS;
        }
        if (O.use_fuji_rotate) {
            LibRaw::fuji_rotate();
            imgdata.progress_flags |= LIBRAW_PROGRESS_FUJI_ROTATE;
        }
        ensure_histogram();
        if (callbacks.pre_converttorgb_cb) (callbacks.pre_converttorgb_cb)(this);
        // Runs with convert_threads_ at 0, so the override passes the loop on to libraw.
        LibRaw::convert_to_rgb();
        imgdata.progress_flags |= LIBRAW_PROGRESS_CONVERT_RGB;
        if (callbacks.post_converttorgb_cb) (callbacks.post_converttorgb_cb)(this);
        if (O.use_fuji_rotate) {
            LibRaw::stretch();
            imgdata.progress_flags |= LIBRAW_PROGRESS_STRETCH;
        }
        O.four_color_rgb = save_4color;
        return 0;
    } catch (LibRaw_exceptions e) {
        return libraw_code(e);
    } catch (const std::bad_alloc&) {
        return LIBRAW_UNSUFFICIENT_MEMORY;
    }
}
