// A test that runs on a FaultyFs installed for it, with a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/files.hpp"
#include "fault_fs.hpp"
#include "temp_root.hpp"

namespace tv::fakes {

class WithFaultyFs : public ::testing::Test {
protected:
    void SetUp() override { files::set_fs(faulty); }
    void TearDown() override { files::set_fs(nullptr); }
    std::shared_ptr<FaultyFs> faulty = std::make_shared<FaultyFs>();
    TempRoot tmp;
};

}  // namespace tv::fakes
