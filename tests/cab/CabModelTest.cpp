#include "kv/cab/CabModel.h"
#include "kv/cab/CabModelAsset.h"

#include "kv/base/Json.h"

#include <gtest/gtest.h>

#include <cmath>

using kv::json;
using kv::cab::CabModel;

namespace {

json modelWith(json const& changes = json::object()) {
    json model = {{"name", "Test 4x12"},
                  {"speaker", {{"coneDiameter", 0.3}, {"response", {{70, -12}, {120, 0}, {2500, 0}, {5000, -18}}},
                               {"peaks", {{{"frequency", 2800}, {"q", 2}, {"gain", 4}}}}}},
                  {"box", {{"back", "closed"}, {"depth", 0.28}}}};
    for (auto const& [key, value] : changes.items()) model[key] = value;
    return model;
}

json speakerWith(json const& changes) {
    json speaker = {{"response", {{100, 0}, {1000, -20}}}};
    for (auto const& [key, value] : changes.items()) speaker[key] = value;
    return speaker;
}

std::string refusal(json const& value) {
    std::string error;
    return CabModel::fromJson(value, error) ? "(read)" : error;
}

std::span<std::byte const> bytesOf(std::string const& text) {
    return {reinterpret_cast<std::byte const*>(text.data()), text.size()};
}

}  // namespace

TEST(CabModel, ReadsTheExampleModel) {
    std::string error;
    auto const model = CabModel::fromJson(modelWith(), error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->name, "Test 4x12");
    EXPECT_EQ(model->speaker.points.size(), 4u);
    ASSERT_EQ(model->speaker.peaks.size(), 1u);
    EXPECT_EQ(model->speaker.peaks[0].q, 2.0);
    EXPECT_EQ(model->coneDiameter, 0.3);
    EXPECT_FALSE(model->openBack);
    EXPECT_EQ(model->depth, 0.28);
    EXPECT_FALSE(model->resonance);
    EXPECT_TRUE(model->mic.points.empty());

    auto const defaults = CabModel::fromJson(json{{"speaker", speakerWith({})}, {"name", 7}}, error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->name, "");
    EXPECT_EQ(defaults->coneDiameter, 0.3);
    EXPECT_EQ(defaults->depth, 0.25);

    auto const extras = CabModel::fromJson(
        modelWith({{"box", {{"back", "open"}, {"resonance", {{"frequency", 90}}}}},
                   {"mic", {{"peaks", {{{"frequency", 5000}, {"gain", -3}}}}}}}),
        error);
    ASSERT_TRUE(extras) << error;
    EXPECT_TRUE(extras->openBack);
    EXPECT_EQ(extras->depth, 0.25);
    ASSERT_TRUE(extras->resonance);
    EXPECT_EQ(extras->resonance->q, 1.0);
    EXPECT_EQ(extras->resonance->gain, 0.0);
    EXPECT_EQ(extras->mic.peaks.size(), 1u);
}

TEST(CabModel, NamesTheFirstProblem) {
    struct Case {
        json model;
        std::string result;
    };
    Case const cases[] = {
        {json::array(), "a cab model must be an object"},
        {json{{"name", "x"}}, "a cab model needs a 'speaker'"},
        {modelWith({{"speaker", "big"}}), "'speaker' must be an object"},
        {modelWith({{"speaker", json::object()}}), "speaker: needs a 'response'"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}}}})}}),
         "speaker: 'response' needs at least two [frequency, level] points"},
        {modelWith({{"speaker", speakerWith({{"response", "flat"}})}}),
         "speaker: 'response' needs at least two [frequency, level] points"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}, {100, 0}}}})}}),
         "speaker: response points must rise in frequency"},
        {modelWith({{"speaker", speakerWith({{"response", {{200, 0}, {100, 0}}}})}}),
         "speaker: response points must rise in frequency"},
        {modelWith({{"speaker", speakerWith({{"response", {{0, 0}, {100, 0}}}})}}),
         "speaker: each response point is [frequency above 0, level in dB]"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}, {1000001, 0}}}})}}),
         "speaker: each response point is [frequency above 0, level in dB]"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}, {1000, 201}}}})}}),
         "speaker: each response point is [frequency above 0, level in dB]"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}, {1000, 0, 1}}}})}}),
         "speaker: each response point is [frequency above 0, level in dB]"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}, {"1000", 0}}}})}}),
         "speaker: each response point is [frequency above 0, level in dB]"},
        {modelWith({{"speaker", speakerWith({{"response", {{100, 0}, {1000000, -200}}}})}}), "(read)"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{"frequency", 100}}}})}}), "speaker: 'peaks' must be a list"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"q", 1}}}}})}}), "speaker peak needs a positive 'frequency'"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"frequency", "100"}}}}})}}),
         "speaker peak needs a positive 'frequency'"},
        {modelWith({{"speaker", speakerWith({{"peaks", {5}}})}}), "speaker peak needs a positive 'frequency'"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"frequency", 100}, {"q", 0}}}}})}}), "speaker peak: 'q' must be above 0"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"frequency", 100}, {"q", 0.05}}}}})}}), "(read)"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"frequency", 100}, {"q", 1001}}}}})}}),
         "speaker peak: 'frequency', 'q' or 'gain' is out of range"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"frequency", 1000001}}}}})}}),
         "speaker peak: 'frequency', 'q' or 'gain' is out of range"},
        {modelWith({{"speaker", speakerWith({{"peaks", {{{"frequency", 100}, {"gain", -200.5}}}}})}}),
         "speaker peak: 'frequency', 'q' or 'gain' is out of range"},
        {modelWith({{"speaker", speakerWith({{"coneDiameter", 0.6}})}}), "(read)"},
        {modelWith({{"speaker", speakerWith({{"coneDiameter", 0.05}})}}), "(read)"},
        {modelWith({{"speaker", speakerWith({{"coneDiameter", 0.61}})}}), "speaker: 'coneDiameter' must be from 0.05 to 0.6 metres"},
        {modelWith({{"speaker", speakerWith({{"coneDiameter", 0.049}})}}), "speaker: 'coneDiameter' must be from 0.05 to 0.6 metres"},
        {modelWith({{"speaker", speakerWith({{"coneDiameter", "huge"}})}}), "(read)"},
        {modelWith({{"box", "closed"}}), "'box' must be an object"},
        {modelWith({{"box", {{"back", 1}}}}), "box: 'back' must be \"closed\" or \"open\""},
        {modelWith({{"box", {{"back", "Open"}}}}), "box: 'back' must be \"closed\" or \"open\""},
        {modelWith({{"box", json::object()}}), "(read)"},
        {modelWith({{"box", {{"depth", 0.02}}}}), "box: 'depth' must be more than 0.02 metres"},
        {modelWith({{"box", {{"depth", 0.021}}}}), "(read)"},
        {modelWith({{"box", {{"resonance", {{"q", 2}}}}}}), "box resonance needs a positive 'frequency'"},
        {modelWith({{"box", {{"resonance", {{"frequency", 80}, {"q", -1}}}}}}), "box resonance: 'q' must be above 0"},
        {modelWith({{"mic", json::array()}}), "'mic' must be an object"},
        {modelWith({{"mic", json::object()}}), "(read)"},
        {modelWith({{"mic", {{"response", {{100, 0}}}}}}), "mic: 'response' needs at least two [frequency, level] points"},
        {modelWith({{"mic", {{"peaks", {{{"gain", 3}}}}}}}), "mic peak needs a positive 'frequency'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.model.dump());
        EXPECT_EQ(refusal(c.model), c.result);
    }
    std::string error;
    auto const stringCone = CabModel::fromJson(modelWith({{"speaker", speakerWith({{"coneDiameter", "huge"}})}}), error);
    EXPECT_EQ(stringCone->coneDiameter, 0.3);
}

TEST(CabModel, DecodesFilesAndExplainsRefusals) {
    kv::Decoded const decoded = kv::cab::decodeCabModel(bytesOf(modelWith().dump()), {});
    auto const* asset = dynamic_cast<kv::cab::CabModelAsset const*>(decoded.asset.get());
    ASSERT_NE(asset, nullptr) << decoded.error;
    EXPECT_EQ(asset->model.name, "Test 4x12");
    EXPECT_EQ(asset->sizeInBytes(), 176u);
    struct Case {
        std::string text, error;
    };
    for (Case const& c : {Case{"not json", "the cab model is not valid JSON"},
                          Case{"{\"speaker\": {} /* comment */}", "the cab model is not valid JSON"},
                          Case{"[1, 2]", "the cab model is not usable: a cab model must be an object"},
                          Case{"{}", "the cab model is not usable: a cab model needs a 'speaker'"}}) {
        SCOPED_TRACE(c.text);
        kv::Decoded const refused = kv::cab::decodeCabModel(bytesOf(c.text), {});
        EXPECT_EQ(refused.asset, nullptr);
        EXPECT_EQ(refused.error, c.error);
    }
}
