// Exposure fusion weights.
#pragma once
