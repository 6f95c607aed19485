/*
 * Exercises Layered through its public calls while looking at each of the three layers from behind
 * it. A test seeds layers directly through primary_, legacy_ or file_, calls store_, and then
 * checks which layers hold the value. Failures are switched on in the in-memory credential stores,
 * and keep_ drives the KeepOld rule. The record of values written by Set lives for the whole
 * process, so it outlasts a single fixture. The last tests cover how the program's own store is
 * put together and when old copies must be kept.
 */
#include "store/layered.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "store/credmanager.h"
#include "store/defaultsecrets.h"
#include "store/filesecrets.h"
#include "ombix/version.h"

namespace ombix::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The real stores over in-memory credentials (one credential store for the
// primary service and one for the legacy service, so that each can be told
// to fail alone) and the protected file in a fresh folder.
class LayeredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("ombix-layered-");
    ASSERT_TRUE(d.has_value());
    root_ = *d;
    // Made before file_, since dpapiFiles is given the dereferenced pointer.
    protection_ = std::make_unique<platform::KeyFileProtection>(root_ + "/key");
    primary_ = std::make_shared<CredManager>(kService, &primaryCreds_);
    legacy_ = std::make_shared<CredManager>(kLegacyService, &legacyCreds_);
    file_ = std::make_shared<FileSecrets>(dpapiFiles(root_ + "/state", *protection_));
    store_.Primary = primary_;
    store_.Legacy = legacy_;
    store_.Fallback = file_;
    // Reads keep_ at each call, so a test can flip the rule between two operations on the same
    // store_.
    store_.KeepOld = [this] { return keep_; };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Values unique to the test: what one test's Set stored must not meet another's.
  std::string tok(std::string_view which) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::string(which);
  }
  // Looks in the credential store itself. Reading through store_.Get instead could move or delete
  // the very copies under test.
  std::optional<std::string> inPrimary() {
    auto c = primaryCreds_.Find("Ombix App/pairing-token");
    return c ? std::optional<std::string>(c->Blob) : std::nullopt;
  }
  std::optional<std::string> inLegacy() {
    auto c = legacyCreds_.Find("Ombix Arvel/pairing-token");
    return c ? std::optional<std::string>(c->Blob) : std::nullopt;
  }
  // A file that cannot be opened also reads as nullopt here, so tests that care about the error
  // call store_.Get.
  std::optional<std::string> inFile() {
    auto v = file_->Get(kPairingToken);
    return v.has_value() ? std::optional<std::string>(*v) : std::nullopt;
  }

  std::string root_;
  // Declared before the stores that hold pointers to them: members are destroyed in reverse order,
  // so the credentials outlive every CredManager.
  platform::MemoryCredentials primaryCreds_, legacyCreds_;
  std::unique_ptr<platform::KeyFileProtection> protection_;
  std::shared_ptr<CredManager> primary_, legacy_;
  std::shared_ptr<FileSecrets> file_;
  bool keep_ = false;
  Layered store_;
};

// Each layer answers ErrNotFound, no legacy error is remembered, and so the fallback's ErrNotFound
// is what comes back. Delete treats the same answer from every layer as success.
TEST_F(LayeredTest, NothingStoredAnywhere) {
  auto r = store_.Get(kPairingToken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().Text(), "secret not found");
  EXPECT_TRUE(store_.Delete(kPairingToken).has_value());
}

TEST_F(LayeredTest, OnlyALegacyCopyMovesUpAndLeavesNoTrace) {
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("old")).has_value());
  // The primary misses, so Get takes the legacy value, writes it to the primary, reads it back to
  // compare, and only then deletes the source.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("old"));
  EXPECT_EQ(inPrimary(), tok("old"));
  EXPECT_EQ(inLegacy(), std::nullopt);

  // While an update from before 0.9.0 proves itself the copy stays.
  ASSERT_TRUE(primary_->Delete(kPairingToken).has_value());
  // With the primary emptied directly, the next Get goes down to the legacy store again instead of
  // into newerOld.
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("kept")).has_value());
  keep_ = true;
  EXPECT_EQ(*store_.Get(kPairingToken), tok("kept"));
  EXPECT_EQ(inPrimary(), tok("kept"));
  EXPECT_EQ(inLegacy(), tok("kept"));
}

// Both values are set around store_, so no record says that this process wrote the primary one.
// newerOld then trusts the differing legacy value and moves it up over the primary.
TEST_F(LayeredTest, ADifferentLegacyValueCountsAsNewer) {
  ASSERT_TRUE(primary_->Set(kPairingToken, tok("primary")).has_value());
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("legacy")).has_value());
  EXPECT_EQ(*store_.Get(kPairingToken), tok("legacy"));
  EXPECT_EQ(inPrimary(), tok("legacy"));
  EXPECT_EQ(inLegacy(), std::nullopt);
}

TEST_F(LayeredTest, TheSweepRemovesEqualCopiesOnceAndThenRestsWhileKeepOldHoldsIt) {
  // The casts give the braced list one element type; the pointers are CredManager and FileSecrets
  // otherwise.
  for (auto* s : {static_cast<Secrets*>(primary_.get()), static_cast<Secrets*>(legacy_.get()),
                  static_cast<Secrets*>(file_.get())}) {
    ASSERT_TRUE(s->Set(kPairingToken, tok("same")).has_value());
  }
  keep_ = true;
  // newerOld returns at the keep() check, before it deletes anything or sets swept_. That leaves
  // the sweep still to be done by a later Get.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("same"));
  EXPECT_EQ(inLegacy(), tok("same"));  // kept while the rule says so
  EXPECT_EQ(inFile(), tok("same"));

  keep_ = false;
  // With the rule off, this Get deletes the equal legacy and file copies and sets swept_, which
  // stays set for the life of this Layered.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("same"));
  EXPECT_EQ(inLegacy(), std::nullopt);
  EXPECT_EQ(inFile(), std::nullopt);
  // Taken after the sweep, so a further delete by the Get below would show as a higher count.
  int legacyOps = legacyCreds_.Deletes();
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("later")).has_value());
  EXPECT_EQ(*store_.Get(kPairingToken), tok("same"));  // swept: the legacy store is not asked again
  EXPECT_EQ(legacyCreds_.Deletes(), legacyOps);
}

TEST_F(LayeredTest, WhileKeepOldHoldsSetWritesBothCredentialsAndDropsTheFile) {
  ASSERT_TRUE(file_->Set(kPairingToken, tok("file")).has_value());
  keep_ = true;
  // The file copy is dropped only because both credential writes succeed; the second half of the
  // test shows the other branch.
  ASSERT_TRUE(store_.Set(kPairingToken, tok("new")).has_value());
  EXPECT_EQ(inPrimary(), tok("new"));
  EXPECT_EQ(inLegacy(), tok("new"));
  EXPECT_EQ(inFile(), std::nullopt);
  // Primary and legacy agree, so this Get changes nothing while the rule holds.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("new"));
  EXPECT_EQ(inLegacy(), tok("new"));

  // The legacy write failing: the file keeps a copy and the legacy one goes.
  legacyCreds_.FailWrites(base::Error("locked"));
  // Set still reports success because the primary took the value. FailWrites leaves deletes
  // working, so the outdated legacy copy can be removed.
  ASSERT_TRUE(store_.Set(kPairingToken, tok("newer")).has_value());
  EXPECT_EQ(inPrimary(), tok("newer"));
  EXPECT_EQ(inLegacy(), std::nullopt);
  EXPECT_EQ(inFile(), tok("newer"));
}

TEST_F(LayeredTest, AValueTooLongForACredentialGoesToTheFile) {
  // The test's name and the dash add 41 characters, so the value is 2602 bytes long.
  std::string big = tok("") + std::string(2561, 'x');
  ASSERT_TRUE(primary_->Set(kPairingToken, tok("older")).has_value());
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("oldest")).has_value());
  // The primary refuses the value, so Set deletes what the primary held, stores to the file, and
  // deletes the legacy copy because the file write succeeded. Had the older values stayed, a later
  // Get would find one of them first.
  ASSERT_TRUE(store_.Set(kPairingToken, big).has_value());
  EXPECT_EQ(inPrimary(), std::nullopt);  // no older value stays in the primary
  EXPECT_EQ(inLegacy(), std::nullopt);
  EXPECT_EQ(inFile(), big);
  // The next Get finds it in the file and tries once more to move it up.
  int writes = primaryCreds_.Writes();
  // moveInto stops at the refused Set, before it would delete the source, so the file remains the
  // one holder of the value.
  EXPECT_EQ(*store_.Get(kPairingToken), big);
  EXPECT_EQ(primaryCreds_.Writes(), writes);  // refused before it reached the store
  EXPECT_EQ(inFile(), big);
}

TEST_F(LayeredTest, APrimaryThatCannotBeReadIsAnsweredFromTheFile) {
  ASSERT_TRUE(file_->Set(kPairingToken, tok("file")).has_value());
  primaryCreds_.FailReads(base::Error("the Secret Service cannot be reached: no session bus"));
  // The read error is not ErrNotFound, so Get cannot tell whether the primary holds something. It
  // answers from the file without moving the value, as a move could overwrite a credential that is
  // merely unreadable for now.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("file"));
  EXPECT_EQ(inFile(), tok("file"));  // nothing moved
  EXPECT_EQ(primaryCreds_.Writes(), 0);

  ASSERT_TRUE(file_->Delete(kPairingToken).has_value());
  // With the file empty too, the primary's own error is returned. ErrNotFound would make an
  // unreachable store look like an empty one.
  auto r = store_.Get(kPairingToken);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().Text(), "Credential Manager: the Secret Service cannot be reached: no session bus");
}

TEST_F(LayeredTest, LowerStoresReportWhyTheyCouldNotAnswer) {
  // A protected file that does not open, and no credential: its error.
  ASSERT_TRUE(file_->Set(kPairingToken, tok("sealed")).has_value());
  // Overwrites the protected file in place, so that it exists but cannot be turned back into a
  // value.
  ASSERT_TRUE(base::WritePrivate(file_->PathOf(kPairingToken), "garbage").has_value());
  EXPECT_EQ(store_.Get(kPairingToken).error().Text(), "DPAPI: the data is invalid");

  // A legacy store that fails while the file holds nothing: the legacy error.
  ASSERT_TRUE(file_->Delete(kPairingToken).has_value());
  legacyCreds_.FailReads(base::Error("legacy broken"));
  // The file's ErrNotFound gives way to the legacy error, since the legacy store may still hold
  // the secret.
  EXPECT_EQ(store_.Get(kPairingToken).error().Text(), "Credential Manager: legacy broken");
  ASSERT_TRUE(file_->Set(kPairingToken, tok("file")).has_value());
  // A value found in the file outranks the remembered legacy error, and it moves up as usual.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("file"));
  EXPECT_EQ(inPrimary(), tok("file"));
}

TEST_F(LayeredTest, AFreshValueIsNeverReplacedByALegacyCopyThatCouldNotBeDeleted) {
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("revoked")).has_value());
  legacyCreds_.FailDeletes(base::Error("access denied"));
  // The primary write succeeds and is recorded before the legacy delete fails. The error therefore
  // warns about the leftover copy and does not mean that the new value was lost.
  auto set = store_.Set(kPairingToken, tok("fresh"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Text(), "the older keychain item still holds the previous token: Credential Manager: access denied");
  EXPECT_EQ(inPrimary(), tok("fresh"));  // stored all the same

  // Each Get meets the differing legacy copy, sees that the primary equals the recorded value, and
  // keeps the primary. None of them sets swept_, so the cleanup is tried again every time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*store_.Get(kPairingToken), tok("fresh"));
  EXPECT_EQ(inPrimary(), tok("fresh"));
  EXPECT_EQ(inLegacy(), tok("revoked"));

  // Once the legacy store lets go, the next Get removes the stale copy.
  legacyCreds_.FailDeletes(std::nullopt);
  // Works because swept_ is still false; a finished sweep would have stopped Get from asking the
  // legacy store.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("fresh"));
  EXPECT_EQ(inLegacy(), std::nullopt);
}

TEST_F(LayeredTest, AFreshValueInTheFileWinsOverAStaleLegacyCopyToo) {
  ASSERT_TRUE(legacy_->Set(kPairingToken, tok("revoked")).has_value());
  primaryCreds_.FailWrites(base::Error("the collection is locked"));
  legacyCreds_.FailDeletes(base::Error("access denied"));
  // When the value lands in the file, Set returns the file's status and drops the failure to
  // delete the legacy copy. The value is recorded all the same.
  ASSERT_TRUE(store_.Set(kPairingToken, tok("fresh")).has_value());  // the file's result
  EXPECT_EQ(inFile(), tok("fresh"));
  EXPECT_EQ(inLegacy(), tok("revoked"));

  // The primary is empty, and the legacy value differs from the recorded one, so it is passed over
  // as stale. The file answers, and its move up fails while primary writes are refused.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("fresh"));
  primaryCreds_.FailWrites(std::nullopt);
  // The same path again, but now the primary accepts the write and the file copy can go.
  EXPECT_EQ(*store_.Get(kPairingToken), tok("fresh"));
  EXPECT_EQ(inPrimary(), tok("fresh"));  // moved up from the file, not from the legacy store
  EXPECT_EQ(inFile(), std::nullopt);
}

TEST_F(LayeredTest, DeleteTriesEveryStoreAndReportsThePrimaryFirst) {
  for (auto* s : {static_cast<Secrets*>(primary_.get()), static_cast<Secrets*>(legacy_.get()),
                  static_cast<Secrets*>(file_.get())}) {
    ASSERT_TRUE(s->Set(kPairingToken, tok("v")).has_value());
  }
  primaryCreds_.FailDeletes(base::Error("primary says no"));
  legacyCreds_.FailDeletes(base::Error("legacy says no"));
  // All three deletes run before any error is looked at, so the file is emptied although the
  // primary failed.
  EXPECT_EQ(store_.Delete(kPairingToken).error().Text(), "Credential Manager: primary says no");
  EXPECT_EQ(inFile(), std::nullopt);
  primaryCreds_.FailDeletes(std::nullopt);
  // The primary now deletes, and the file that is already gone counts as no error, which lets the
  // legacy failure show.
  EXPECT_EQ(store_.Delete(kPairingToken).error().Text(), "Credential Manager: legacy says no");
  EXPECT_EQ(inPrimary(), std::nullopt);
}

TEST_F(LayeredTest, NoErrorTextCarriesTheValue) {
  const std::string token = tok("secret-Qm4xT7");
  primaryCreds_.FailWrites(base::Error("the collection is locked"));
  legacyCreds_.FailDeletes(base::Error("access denied"));
  std::vector<std::string> texts;
  auto note = [&](const base::Status& s) {
    if (!s.has_value()) texts.push_back(s.error().Text());
  };
  // The file still accepts the value here, so this call succeeds and adds no text. The calls after
  // it bring the failures.
  note(store_.Set(kPairingToken, token));
  // Makes the fallback refuse as well, so the next Set fails in both places.
  file_->Protect = [](std::string_view) -> base::Result<std::string> { return base::Error("DPAPI: no key"); };
  note(store_.Set(kPairingToken, token));
  // The token sits behind 3000 other bytes, so an error text that quoted the end of an overlong
  // value would be caught as well.
  note(primary_->Set(kPairingToken, std::string(3000, 'x') + token));
  primaryCreds_.FailWrites(std::nullopt);
  note(store_.Set(kPairingToken, token));
  note(store_.Delete(kPairingToken));
  // Keeps the loop below from passing merely because too few errors were gathered.
  ASSERT_GE(texts.size(), 3u);
  for (const auto& t : texts) EXPECT_THAT(t, Not(HasSubstr("secret-Qm4xT7")));
}

TEST_F(LayeredTest, TheProgramsStoreJoinsBothServicesAndTheFile) {
  platform::MemoryCredentials creds;
  // One credential store serves both services here, so only the service part of the target name
  // keeps the two entries apart.
  auto secrets = DefaultSecrets(root_ + "/program", nullptr, creds, *protection_);
  ASSERT_TRUE(creds.Write({"Ombix Arvel/pairing-token", "ombix-app", tok("legacy")}).has_value());
  EXPECT_EQ(*secrets->Get(kPairingToken), tok("legacy"));
  EXPECT_EQ(creds.Find("Ombix App/pairing-token")->Blob, tok("legacy"));
  EXPECT_FALSE(creds.Find("Ombix Arvel/pairing-token"));

  // Write failures now hit both services at once, which leaves the file as the place for the
  // value.
  creds.FailWrites(base::Error("refused"));
  ASSERT_TRUE(secrets->Set(kPairingToken, tok("file")).has_value());
  EXPECT_TRUE(base::FileExists(root_ + "/program/pairing-token.secret"));
}

TEST(KeepsOldStateTest, OnlyAnUpdateFromBefore090OnTrialOrStarted) {
  struct Case {
    std::string status, from, to;
    bool want;
  };
  // Three things must hold together: a status of trial or started, a From before 0.9.0, and a To
  // equal to the running version, 0.9.21 here. A To of 0.9.22 fails the last one, and an empty
  // From never counts as old, while "v0.8" does.
  const Case cases[] = {
      {"trial", "0.8.9", "0.9.21", true},   {"started", "0.8.12", "0.9.21", true},
      {"ok", "0.8.9", "0.9.21", false},     {"rolled_back", "0.8.9", "0.9.21", false},
      {"trial", "0.9.0", "0.9.21", false},  {"trial", "0.9.3", "0.9.21", false},
      {"trial", "", "0.9.21", false},       {"trial", "0.8.9", "0.9.22", false},
      {"", "0.8.9", "0.9.21", false},       {"trial", "v0.8", "0.9.21", true},
  };
  for (const auto& c : cases) {
    selfupdate::State s;
    s.Status = c.status;
    s.From = c.from;
    s.To = c.to;
    EXPECT_EQ(keepsOldState("0.9.21", s), c.want) << c.status << " " << c.from << " " << c.to;
  }
}

TEST(SecretsInTest, TheRuleReadsTheUpdateStateEachTimeItIsAsked) {
  auto dir = base::MakeTempDir("ombix-secretsin-");
  ASSERT_TRUE(dir.has_value());
  auto secrets = secretsIn(*dir);
  // secretsIn gives back the Secrets interface, and KeepOld can be reached only on the concrete
  // type.
  auto* layered = dynamic_cast<Layered*>(secrets.get());
  ASSERT_NE(layered, nullptr);
  ASSERT_TRUE(layered->KeepOld);
  // Nothing has been saved in the folder yet, and a missing state means that old copies need not
  // be kept.
  EXPECT_FALSE(layered->KeepOld());
  selfupdate::State s;
  s.Status = "trial";
  s.From = "0.8.9";
  s.To = kVersion;
  ASSERT_TRUE(selfupdate::SaveState(*dir, s).has_value());
  EXPECT_TRUE(layered->KeepOld());
  // The same KeepOld object must change its answer after this save, which a result worked out once
  // in secretsIn could not do.
  s.Status = "ok";
  ASSERT_TRUE(selfupdate::SaveState(*dir, s).has_value());
  EXPECT_FALSE(layered->KeepOld());
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace ombix::store
