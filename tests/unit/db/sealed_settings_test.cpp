// Secrets among the settings are sealed in the database under a key kept beside it.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "db/sealed.h"
#include "db/server_database.h"
#include "db/settings.h"
#include "process.h"

namespace quillaby::db {
namespace {

using testing::TempDir;

TEST(SealKey, OpensOnlyWhatItSealedUnchanged) {
    const SealKey key = SealKey::random();
    for (const std::string& plain :
         {std::string(), std::string("s3cret:@/%"), std::string(300, 'x')}) {
        const std::string sealed = key.seal(plain);
        EXPECT_TRUE(isSealed(sealed));
        EXPECT_EQ(sealed.find(plain.empty() ? "\x01" : plain), std::string::npos);
        EXPECT_EQ(key.open(sealed), plain);
        EXPECT_NE(key.seal(plain), sealed);  // a fresh nonce each time
        EXPECT_EQ(SealKey::random().open(sealed), std::nullopt);
        std::string changed = sealed;
        changed.back() = changed.back() == '0' ? '1' : '0';
        EXPECT_EQ(key.open(changed), std::nullopt);
        EXPECT_EQ(key.open(sealed.substr(0, sealed.size() - 2)), std::nullopt);
    }
    EXPECT_EQ(key.open("plain text"), std::nullopt);
    EXPECT_EQ(key.open("sealed:v1:zz"), std::nullopt);
}

TEST(SealedSettings, SecretsAreSealedAtRestAndLostWithAnotherKey) {
    TempDir dir;
    const std::string path = dir.file("quillaby.db");
    {
        ServerDatabase db(path);
        db.open();
        Settings(db).setHousehold({{"mqtt_password", "hunter2-broker"},
                                   {"alert_url", "https://hooks.example/T0KEN"},
                                   {"mqtt_user", "ha"}});
        // Only the secrets are sealed; the rest stays readable text.
        EXPECT_TRUE(isSealed(db.getSetting("mqtt_password").value_or("")));
        EXPECT_TRUE(isSealed(db.getSetting("alert_url").value_or("")));
        EXPECT_EQ(db.getSetting("mqtt_user"), "ha");
        const HouseholdValues values = Settings(db).household();
        EXPECT_EQ(values.at("mqtt_password"), "hunter2-broker");
        EXPECT_EQ(values.at("alert_url"), "https://hooks.example/T0KEN");
    }
    struct stat st {};
    ASSERT_EQ(::stat((path + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another connection (a reader) opens them with the same key.
    {
        ServerDatabase reader(path);
        reader.open();
        EXPECT_EQ(Settings(reader).household().at("mqtt_password"), "hunter2-broker");
        // A hand-typed secret in the clear is taken as it is.
        reader.setSetting("mqtt_password", "typed");
        EXPECT_EQ(Settings(reader).household().at("mqtt_password"), "typed");
        Settings(reader).setHousehold({{"mqtt_password", "hunter2-broker"}});
    }

    // The database copied to another server (without its key): the secrets count as unset.
    const std::string copy = dir.file("elsewhere.db");
    std::filesystem::copy_file(path, copy);
    ServerDatabase moved(copy);
    moved.open();
    ::testing::internal::CaptureStderr();
    const HouseholdValues values = Settings(moved).household();
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(values.contains("mqtt_password"));
    EXPECT_FALSE(values.contains("alert_url"));
    EXPECT_EQ(values.at("mqtt_user"), "ha");
    EXPECT_NE(warning.find("'mqtt_password' cannot be opened"), std::string::npos) << warning;
}

}  // namespace
}  // namespace quillaby::db
