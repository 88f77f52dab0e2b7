// Links the batch engine the way batchrunner does; checked by test_batch_link.
#include "BracketedRun.h"
#include "SinglePhotoRun.h"

int main() {
    tvbatch::BracketedRun batch;
    tvbatch::SinglePhotoRun convert;
    batch.options.sourcePath = "";
    return batch.runBatch().processed + convert.runBatch().processed;
}
