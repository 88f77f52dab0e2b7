// Shared helpers of the tone-mapping operators.
#include "wq_tm_common.h"

#include <pthread.h>

#include "wq_colormodel.h"
#include "wq_workdiv.h"

namespace tv::tm {

void temperature_factors(int32_t kelvin, float& fx, float& fz) {
    float xyz[3] = {0.950456f, 1.0f, 1.088754f};
    kelvin2XYZ(kelvin, xyz);
    fx = xyz[0] / 0.950456f;
    fz = xyz[2] / 1.088754f;
    if (!std::isfinite(fx) || !std::isfinite(fz)) fx = fz = 1.0f;
}

namespace {

struct BandJob {
    const std::function<void(int, int64_t, int64_t)>* body;
    int band;
    int64_t first, rows;
};

void* band_entry(void* p) {
    BandJob* j = static_cast<BandJob*>(p);
    (*j->body)(j->band, j->first, j->rows);
    return nullptr;
}

struct TaskJob {
    const std::function<void(int, int)>* task;
    int worker, workers, count;
};

void* task_entry(void* p) {
    TaskJob* j = static_cast<TaskJob*>(p);
    for (int k = j->worker; k < j->count; k += j->workers) (*j->task)(j->worker, k);
    return nullptr;
}

}  // namespace

int run_bands(int bands, int64_t height, const std::function<void(int, int64_t, int64_t)>& body) {
    if (bands < 2) {
        body(0, 0, height);
        return 0;
    }
    std::vector<BandJob> jobs(bands);
    for (int i = 0; i < bands; ++i) {
        jobs[i].body = &body;
        jobs[i].band = i;
        band_rows(height, bands, i, jobs[i].first, jobs[i].rows);
    }
    const int onCaller = tv::run_on_team(
        bands, [](void* p, int i) { band_entry(static_cast<BandJob*>(p) + i); }, jobs.data());
    if (onCaller >= 0) return onCaller;
    std::vector<pthread_t> ids(bands);
    std::vector<char> started(bands, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    for (int i = 0; i < bands; ++i) {
        jobs[i].body = &body;
        jobs[i].band = i;
        band_rows(height, bands, i, jobs[i].first, jobs[i].rows);
        started[i] = tv::start_thread(&ids[i], &attr, band_entry, &jobs[i]) == 0;
    }
    pthread_attr_destroy(&attr);
    int failed = 0;
    for (int i = 0; i < bands; ++i)
        if (started[i]) pthread_join(ids[i], nullptr);
    for (int i = 0; i < bands; ++i)
        if (!started[i]) {
            ++failed;
            band_entry(&jobs[i]);
        }
    return failed;
}

int run_tasks(int workers, int count, const std::function<void(int, int)>& task) {
    if (workers > count) workers = count;
    if (workers < 2) {
        for (int k = 0; k < count; ++k) task(0, k);
        return 0;
    }
    std::vector<TaskJob> jobs(workers);
    for (int i = 0; i < workers; ++i) jobs[i] = TaskJob{&task, i, workers, count};
    const int onCaller = tv::run_on_team(
        workers, [](void* p, int i) { task_entry(static_cast<TaskJob*>(p) + i); }, jobs.data());
    if (onCaller >= 0) return onCaller;
    std::vector<pthread_t> ids(workers);
    std::vector<char> started(workers, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    for (int i = 0; i < workers; ++i) {
        jobs[i] = TaskJob{&task, i, workers, count};
        started[i] = tv::start_thread(&ids[i], &attr, task_entry, &jobs[i]) == 0;
    }
    pthread_attr_destroy(&attr);
    int failed = 0;
    for (int i = 0; i < workers; ++i)
        if (started[i]) pthread_join(ids[i], nullptr);
    for (int i = 0; i < workers; ++i)
        if (!started[i]) {
            ++failed;
            task_entry(&jobs[i]);
        }
    return failed;
}

}  // namespace tv::tm
