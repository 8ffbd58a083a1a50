// The frame the skin device tests share: lavapipe dressed as the reference
// GPU for the whole suite, each test holding the Vulkan lock from a fresh
// replay to its last call, and every validation error failing the test that
// raised it.
#pragma once

#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace nx::test::skin {

class DeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::nvn::set_instance_proc_override(&reference_get_proc);
        ASSERT_TRUE(nx::test::images::make_context());
    }

    // The first steps of a test's SetUp (under ASSERT_NO_FATAL_FAILURE, so
    // that a run outside the validation log stops it there).
    void take_device() {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        lock_ = std::unique_lock(nx::nvn::vulkan_mutex());
    }

    // Nothing bound, no pass open, nothing kept from an earlier submission.
    static void fresh_replay() {
        nx::nvn::replay_state() = nx::nvn::ReplayState{};
        nx::nvn::testing::reset_render_pass_state();
        nx::nvn::replay::reset_for_submit();
    }

    // The submission's end as the program's submit makes it: the skinned
    // destinations written back, then a fresh submission on an idle device.
    static void finish_submission() {
        nx::nvn::replay::WriteBackRegions regions;
        nx::nvn::replay::collect_write_back_regions(regions);
        nx::nvn::replay::write_back_regions(regions);
        nx::nvn::replay::reset_for_submit();
        start_submission();
    }

    // The last steps of a test's TearDown, once its skin state is dropped.
    void release_device() {
        nx::nvn::set_upload_ring(nullptr, {});
        nx::nvn::testing::reset_render_pass_state();
        if (lock_.owns_lock()) lock_.unlock();
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    std::unique_lock<std::recursive_mutex> lock_;
};

} // namespace nx::test::skin
