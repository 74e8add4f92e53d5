/*
 * Plays a crash and the next start by joining the autosave folder to the engine. One engine's
 * session is saved to disk, read back and offered to a second engine, which first restores it and
 * then, offered it again, declines it. The callback passed with each offer is what lets a decline
 * delete the file.
 */
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "kv/autosave/Autosave.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

namespace {

using kv::json;

/// The road of a crash: a session autosaved while the marker stands, found at the next
/// start, offered to the engine and restored or declined.
TEST(AutosaveRecovery, FoundSessionRestoresAndADeclineDeletesIt) {
    kv::test::TempFolder root;
    kv::Autosave const autosave(root.path());
    json session = kv::session::makeDefault();
    session["ui"]["presetName"] = "Before the crash";
    kv::Engine crashed(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{});
    ASSERT_FALSE(crashed.load(session));
    // No `end` follows, so the marker stays behind as it would after a crash.
    autosave.begin();
    kv::preset::Meta meta;
    meta.name = "Before the crash";
    ASSERT_TRUE(autosave.save(crashed.makePreset(kv::preset::Kind::session, meta, 0)));

    kv::Autosave::Previous found = autosave.previous();
    ASSERT_TRUE(found.unfinished);
    ASSERT_TRUE(found.session);
    kv::Engine next(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{});
    // The callback holds `autosave` by reference, so `autosave` must outlive the offer.
    next.offerRecovery({std::move(*found.session), found.savedAt, [&autosave] { autosave.discard(); }});
    ASSERT_FALSE(next.restoreRecovery());
    EXPECT_EQ(next.session().root()["tracks"], session["tracks"]);
    EXPECT_EQ(next.session().root()["ui"]["presetName"], "Before the crash");
    EXPECT_TRUE(std::filesystem::exists(root / "session.kvpreset")) << "a restore keeps the file";

    // The first offer moved the session out of `found`, so it is read from disk again.
    found = autosave.previous();
    next.offerRecovery({std::move(*found.session), found.savedAt, [&autosave] { autosave.discard(); }});
    next.discardRecovery();
    EXPECT_FALSE(std::filesystem::exists(root / "session.kvpreset"));
    EXPECT_FALSE(autosave.previous().session);
}

}  // namespace
