// WQLibRaw: our libraw processor. It runs libraw's processing steps in a
// chain of our own (`wq_raw_process`) with our highlight recovery, and offers
// the steps the batch conversion runs itself: white balance from a colour
// temperature, the PPG demosaic and the colour conversion split into row
// bands on threads, and the 45-degree Fuji rotation and the pixel-aspect
// stretch writing back into the processor's image buffer.
//
// One object serves one file and one thread at a time; the banded steps start
// their own joinable threads (tv::start_thread) and join them before they
// return. Results never depend on the thread count.
#pragma once

#include <libraw/libraw.h>

#include <cstdint>

#include "wq_raw.h"

class WQLibRaw : public LibRaw {
  public:
    enum { kMaxBands = 32 };

    // Clears the Panasonic decoder's read buffer, which libraw leaves
    // uninitialised: a truncated file would otherwise decode whatever the
    // heap held before, differently from call to call.
    explicit WQLibRaw(unsigned flags = LIBRAW_OPTIONS_NONE);
    ~WQLibRaw() override = default;

    // libraw's processing chain with highlight mode 100 done by
    // highlight_recovery. info (may be null) receives the highlight statistic
    // in v[19]. Returns 0, -4 when the raw data is not loaded yet, or the
    // negative of a libraw error code.
    int32_t wq_raw_process(RawInfo* info);

    // The first two columns of the Kodak RADC decoder's data (the DC40 and
    // DC50) are dim in every filter colour, blue the most: left as they are
    // they come out as a yellow edge. After raw2image they are replaced by
    // the two columns to their right (the same filter colours). Returns the
    // columns replaced (0 for any other decoder).
    int32_t mend_radc_left_columns();

    // Blends near-clipped pixels toward the channel with the largest white
    // balance multiplier; returns the number of pixels partly blended.
    int64_t highlight_recovery();

    // Camera-to-output matrix and pre_mul from cam_xyz (libraw's derivation);
    // with a user temperature 1..50000 set, also the red and blue user
    // multipliers of that temperature. Sets the camera-matrix flag.
    void cam_xyz_coeff(float rgb_cam[3][4], double cam_xyz[4][3]);
    // The red and blue multipliers of a colour temperature from the camera's
    // XYZ-to-camera matrix: false (nothing changed) when the matrix gives no
    // positive green response or kelvin is outside 1..50000.
    static bool temperature_multipliers(const float cam_xyz[4][3], int32_t kelvin, float* red,
                                        float* blue);

    // Colour temperature of the white balance (0 none); read by
    // cam_xyz_coeff and scale_colors.
    void set_user_temperature(int32_t kelvin) { user_temperature_ = kelvin; }
    bool camera_matrix_flag() const { return camera_matrix_flag_; }
    void set_camera_matrix_flag(bool on) { camera_matrix_flag_ = on; }
    float user_red_multiplier() const { return user_mul_red_; }
    float user_blue_multiplier() const { return user_mul_blue_; }

    // libraw's colour scaling without wavelet denoising and chromatic
    // aberration scaling; the user multipliers of the options are ignored and,
    // with the camera-matrix flag and a temperature set, pre_mul becomes
    // (red, 1, blue, unchanged).
    void scale_colors();

    // PPG demosaic over the image in up to kMaxBands bands; the result is
    // the same for every thread count.
    void ppg_interpolate(int32_t threads);
    // The single-band PPG over rows first..end-1 (first = 1, end = height - 1
    // is the whole image); returns end.
    int32_t ppg_orig(int32_t first, int32_t end);

    // Conversion to the output colour space in up to kMaxBands bands; the
    // histogram is left cleared.
    void convert_to_rgb(int32_t threads);
    // The conversion of rows first..end-1 with the current matrix; returns
    // end - first. Only valid inside convert_to_rgb's band loop.
    int32_t convert_orig(int32_t first, int32_t end);
    // The same conversion on the calling thread, filling the histogram.
    void convert_to_rgb_with_histo();

    // The 45-degree Fuji rotation and the square-pixel stretch, each writing
    // its result to the start of the image buffer (grown when the result does
    // not fit, never written beyond it). Unchanged image when memory runs out.
    void fuji_rotate() override;
    void stretch();

    // Image buffer capacity in pixels known to this object (0: iwidth x
    // iheight as allocated by libraw).
    uint64_t image_capacity() const;

    // Access for the conversion and the tests.
    libraw_internal_data_t& internal() { return libraw_internal_data; }
    int (*histogram())[LIBRAW_HISTOGRAM_SIZE] { return libraw_internal_data.output_data.histogram; }
    void ensure_histogram();

  protected:
    void convert_to_rgb_loop(float out_cam[3][4]) override;

  private:
    struct BandRecord {
        WQLibRaw* self;
        int32_t band;
        int32_t count;
        int32_t pass;  // PPG: 1 green pass, 2 the two colour passes
        int32_t result;
    };
    static void* ppg_threaded(void* arg);
    static void* convert_threaded(void* arg);
    void ppg_pass(int pass, int32_t first, int32_t end);
    void run_bands(void* (*body)(void*), int32_t n, int32_t pass);
    bool grow_image(uint64_t pixels);
    void mixed_greens_to_three_colours();

    int32_t user_temperature_ = 0;
    bool camera_matrix_flag_ = false;
    float user_mul_red_ = 1.0f;
    float user_mul_blue_ = 1.0f;
    // Banded colour conversion: 0 means libraw's own loop (wq_raw_process).
    int32_t convert_threads_ = 0;
    bool convert_histo_ = false;
    float out_cam_[3][4] = {};
    uint64_t image_pixels_ = 0;
};

namespace tv {
// The sizes get_raw_info reports for the file a processor has opened:
// identified width and height (RawInfo v[4], v[5], rounded up to even for the
// Kodak YCbCr loader), output width and height after the 45-degree Fuji
// geometry, the pixel-aspect stretch and the orientation exchange (v[0],
// v[1]), and the orientation code (v[18]). Leaves the processor's 45-degree
// Fuji width reduced by one, as the output size assumes.
struct RawInfoSizes {
    int64_t id_width = 0, id_height = 0, width = 0, height = 0;
    int32_t orientation = 0;
};
RawInfoSizes raw_info_sizes(WQLibRaw& raw, bool ycbcr);
}  // namespace tv
