// Links the batch engine the way batchrunner does; checked by test_batch_link.
#include "BatchController.h"
#include "ConvertController.h"

int main() {
    tvbatch::BatchController batch;
    tvbatch::ConvertController convert;
    batch.options.sourcePath = "";
    return batch.runBatch().processed + convert.runBatch().processed;
}
