#include "wq_fusion_weights.h"
