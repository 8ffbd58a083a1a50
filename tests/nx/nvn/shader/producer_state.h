// The producer state that complete producer packets give for a pipeline
// state key, for tests and benches of the native pipeline road.
#pragma once

#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/draw/native_pipeline.h"

namespace nx::test {

// Every block the key describes, all marked valid.
inline nvn::ProducerFixedState complete_producer_state(const nvn::PipelineStateKey& key) {
    nvn::ProducerFixedState p = nvn::initial_producer_fixed_state();
    nvn::VertexInputBlock block;
    nvn::vertex_input_from_key(block, key);
    p.attributes = block.attributes;
    p.streams = block.bindings;
    nvn::fill_fixed_function_state(p.fixed, key);
    p.attributes_valid = p.streams_valid = 1;
    p.valid_mask = nvn::kProducerAllValid;
    return p;
}

} // namespace nx::test
