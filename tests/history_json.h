#pragma once

// Reading balancer-history's JSON documents in tests: the document, and a
// cell's entry in its "cells" list.

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

namespace history_test {

inline Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << errors << "\n" << text;
    return root;
}

inline const Json::Value& cell_entry(const Json::Value& cells, int cell) {
    for (const Json::Value& c : cells) {
        if (c["cell"].asInt() == cell) return c;
    }
    static const Json::Value none;
    ADD_FAILURE() << "no cell " << cell;
    return none;
}

}  // namespace history_test
