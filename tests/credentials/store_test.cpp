/*
 * Drives the in-memory credential store through reads, writes and removes, with at most one step
 * made to fail, and checks both the returned result and what is left inside. The stored state is
 * inspected with peek, which still sees the entry while an open fault is set, so contents can be
 * judged apart from the calls under test. Further tests cover addressing, malformed addresses, the
 * entry handle that open gives, and the length and UTF-8 rules for secrets.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "platform/credentials/memory_store.hpp"

namespace quilta::credentials {
namespace {

using Faults = MemoryCredentialStore::Faults;

const EntryKey kKey{"com.quilta.desk", "auth_data"};

// The pointer to member picks the step that fails: failing(&Faults::get, "bus down") sets get
// alone and leaves the other steps at their defaults.
Faults failing(std::optional<std::string> Faults::*step, const char* text) {
    Faults faults;
    faults.*step = text;
    return faults;
}

// Read, write and two removes run in turn on one store per case with the faults in force
// throughout, so each expectation builds on the step before.
TEST(MemoryCredentialStore, ReadWriteRemoveSemantics) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // contents before the call
        Faults faults;
        std::optional<std::string> read;    // what read gives
        std::string write_error;            // "" = write succeeds
        std::optional<std::string> after_write;
        std::optional<std::string> after_remove;
    };
    // In "write failure" the refused write leaves "old" in place, and remove, which has no fault
    // there, then clears it. With a remove fault the write lands and "new" is still present after
    // the delete.
    const Case cases[] = {
        {"missing entry reads absent", std::nullopt, {}, std::nullopt, "", "new", std::nullopt},
        {"stored entry is read and replaced", "old", {}, "old", "", "new", std::nullopt},
        {"open failure", "old", failing(&Faults::open, "bad target"), std::nullopt, "Keyring error: bad target", "old", "old"},
        {"read failure reads absent", "old", failing(&Faults::get, "bus down"), std::nullopt, "", "new", std::nullopt},
        {"write failure", "old", failing(&Faults::set, "locked"), "old", "Keyring set error: locked", "old", std::nullopt},
        {"delete failure is ignored", "old", failing(&Faults::remove, "denied"), "old", "", "new", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        MemoryCredentialStore store;
        // Seeding comes before set_faults, so the starting contents do not depend on the injected
        // failure.
        if (c.stored) store.put(kKey, *c.stored);
        store.set_faults(c.faults);

        EXPECT_EQ(store.read(kKey.service, kKey.account), c.read);

        auto written = store.write(kKey.service, kKey.account, "new");
        if (c.write_error.empty()) {
            EXPECT_TRUE(written.has_value()) << written.error().message;
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().message, c.write_error);
        }
        EXPECT_EQ(store.peek(kKey), c.after_write);

        store.remove(kKey.service, kKey.account);
        EXPECT_EQ(store.peek(kKey), c.after_remove);
        store.remove(kKey.service, kKey.account);  // a second delete of a gone entry is harmless

        // Secrets must stay out of the log, so a line that quotes either value fails the case.
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.find("\"old\""), std::string::npos) << line;
            EXPECT_EQ(line.find("\"new\""), std::string::npos) << line;
        }
        // A set fault is left out on purpose: that failure reaches the caller through the returned
        // error and must log nothing. Open, get and remove faults must leave at least one line,
        // because read and remove hide them from the caller.
        const bool failed_step = c.faults.open || c.faults.get || c.faults.remove;
        EXPECT_EQ(!capture.lines().empty(), failed_step);
    }
}

TEST(MemoryCredentialStore, EntriesAreAddressedByServiceAndAccount) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write("svc", "a", "1"));
    ASSERT_TRUE(store.write("svc", "b", "2"));
    ASSERT_TRUE(store.write("other", "a", "3"));
    EXPECT_EQ(store.read("svc", "a"), "1");
    EXPECT_EQ(store.read("svc", "b"), "2");
    EXPECT_EQ(store.read("other", "a"), "3");
    store.remove("svc", "a");
    EXPECT_EQ(store.read("svc", "a"), std::nullopt);
    EXPECT_EQ(store.read("other", "a"), "3");
}

TEST(MemoryCredentialStore, BadAddressesFailToOpen) {
    MemoryCredentialStore store;
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // stop at "s" and be an ordinary service name.
    const std::pair<std::string, std::string> bad[] = {
        {"", "acct"}, {"svc", ""}, {std::string("s\0c", 3), "acct"}, {"svc", "\xff"}};
    for (const auto& [service, account] : bad) {
        auto written = store.write(service, account, "x");
        ASSERT_FALSE(written.has_value());
        // rfind with position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(written.error().message.rfind("Keyring error: ", 0), 0u) << written.error().message;
        EXPECT_EQ(store.read(service, account), std::nullopt);
    }
    EXPECT_EQ(store.size(), 0u);
}

// At the entry level a missing password is an error for both get and delete, whereas the store's
// own read gives nullopt and its remove stays silent.
TEST(MemoryCredentialStore, EntryReportsMissingAsError) {
    MemoryCredentialStore store;
    auto entry = store.open("svc", "acct");
    ASSERT_TRUE(entry.has_value());
    auto got = entry->get_password();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, kNoEntryText);
    EXPECT_FALSE(entry->delete_credential().has_value());
    ASSERT_TRUE(entry->set_password("s3cret"));
    EXPECT_EQ(entry->get_password().value(), "s3cret");
    EXPECT_TRUE(entry->delete_credential().has_value());
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SecretLimit, CountsUtf16CodeUnits) {
    const std::string kPile = "\xF0\x9F\x92\xA9";  // U+1F4A9, a surrogate pair in UTF-16
    const std::string kEuro = "\xE2\x82\xAC";      // U+20AC, one unit
    struct Case {
        const char* name;
        std::string secret;
        bool fits;
    };
    // The limit is 1280 UTF-16 units, not bytes or characters: 1278 + 2 = 1280 fits, 1279 + 2 =
    // 1281 does not, and 1280 euro signs fit although they take 3840 bytes.
    const Case cases[] = {
        {"1280 ASCII", repeat("a", 1280), true},
        {"1281 ASCII", repeat("a", 1281), false},
        {"640 non-BMP", repeat(kPile, 640), true},
        {"640 non-BMP and one more unit", repeat(kPile, 640) + "a", false},
        {"1279 units then a pair", repeat("a", 1279) + kPile, false},
        {"1278 units then a pair", repeat("a", 1278) + kPile, true},
        {"1280 three-byte characters", repeat(kEuro, 1280), true},
        {"1281 three-byte characters", repeat(kEuro, 1281), false},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryCredentialStore store;
        auto written = store.write("svc", "acct", c.secret);
        EXPECT_EQ(written.has_value(), c.fits);
        if (c.fits) {
            EXPECT_EQ(store.peek({"svc", "acct"}), c.secret);
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().message.rfind("Keyring set error: secret is too long", 0), 0u)
                << written.error().message;
            EXPECT_NE(written.error().message.find("at most 1280"), std::string::npos);
            EXPECT_EQ(store.peek({"svc", "acct"}), std::nullopt);
        }
    }
}

TEST(SecretLimit, RejectsInvalidUtf8) {
    // In order: a byte that UTF-8 does not use, an overlong NUL, an encoded surrogate, a cut-off
    // three-byte sequence, and a value above U+10FFFF.
    const char* bad[] = {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"};
    for (const char* s : bad) {
        SCOPED_TRACE(testing::PrintToString(std::string(s)));
        EXPECT_EQ(utf16_length(s), std::nullopt);
        EXPECT_FALSE(check_secret(s).has_value());
    }
    // 1 for "a", 1 for the two-byte character and 2 for the surrogate pair make 4.
    EXPECT_EQ(utf16_length("a\xC3\xA9\xF0\x9F\x92\xA9"), 4u);
}

}  // namespace
}  // namespace quilta::credentials
