// The Drives key: libiscsi's URL form (checked against libiscsi's own
// parser), what may be shown of a value, which values hold a secret, and how
// a device path finds its name.
#include <gtest/gtest.h>
#include <iscsi/iscsi.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "drive_map.h"
#include "platform/hive.h"
#include "platform/nt.h"
#include "program_runner.h"

namespace {

using platform::drives::DriveMap;
using platform::drives::IscsiUrl;

struct GoodUrl {
  const char* name;
  const char* text;
  const char* host;
  int port;
  const char* target;
  unsigned lun;
  const char* user;
  const char* secret;
  const char* portal;
};

void PrintTo(const GoodUrl& c, std::ostream* os) { *os << c.name; }

const GoodUrl kGoodUrls[] = {
    {"AddressAndPort", "iscsi://192.0.2.10:3260/iqn.2003-01.org.example:disk1/1", "192.0.2.10",
     3260, "iqn.2003-01.org.example:disk1", 1, "", "", "192.0.2.10:3260"},
    {"DefaultPort", "iscsi://storage.example/iqn.2003-01.org.example:disk1/0", "storage.example",
     3260, "iqn.2003-01.org.example:disk1", 0, "", "", "storage.example:3260"},
    {"UserAndSecret", "iscsi://alice%s3cret-value@host:3261/iqn.2003-01.org.example:d/2", "host",
     3261, "iqn.2003-01.org.example:d", 2, "alice", "s3cret-value", "host:3261"},
    {"ColonBeforeTheSecret", "iscsi://alice:s3cret@host/iqn.2003-01.org.example:d/3", "host", 3260,
     "iqn.2003-01.org.example:d", 3, "alice", "s3cret", "host:3260"},
    {"SecretWithAColon", "iscsi://alice%pa:ss@host/iqn.2003-01.org.example:d/4", "host", 3260,
     "iqn.2003-01.org.example:d", 4, "alice", "pa:ss", "host:3260"},
    {"EscapedTargetName", "iscsi://host/iqn.2004-04.com.example%3Atarget/5", "host", 3260,
     "iqn.2004-04.com.example:target", 5, "", "", "host:3260"},
    {"Ipv6", "iscsi://[::1]:3262/iqn.2003-01.org.example:d/6", "::1", 3262,
     "iqn.2003-01.org.example:d", 6, "", "", "[::1]:3262"},
    {"HighestLun", "iscsi://host/eui.0123456789ABCDEF/255", "host", 3260, "eui.0123456789ABCDEF",
     255, "", "", "host:3260"},
};

class GoodIscsiUrls : public testing::TestWithParam<GoodUrl> {};

TEST_P(GoodIscsiUrls, ParseIntoTheirParts) {
  const GoodUrl& c = GetParam();
  IscsiUrl url;
  ASSERT_EQ(platform::drives::ParseIscsiUrl(c.text, url), 0);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.target, c.target);
  EXPECT_EQ(url.lun, c.lun);
  EXPECT_EQ(url.user, c.user);
  EXPECT_EQ(url.secret, c.secret);
  EXPECT_EQ(url.Portal(), c.portal);
}

// libiscsi reads the same URL into the same parts (it leaves the default
// port to the connect).
TEST_P(GoodIscsiUrls, LibiscsiReadsTheSameParts) {
  const GoodUrl& c = GetParam();
  unsetenv("LIBISCSI_CHAP_USERNAME");
  unsetenv("LIBISCSI_CHAP_PASSWORD");
  iscsi_url* theirs = iscsi_parse_full_url(nullptr, c.text);
  ASSERT_NE(theirs, nullptr);
  IscsiUrl ours;
  ASSERT_EQ(platform::drives::ParseIscsiUrl(c.text, ours), 0);
  const std::string portal = theirs->portal;
  EXPECT_TRUE(portal == ours.Portal() || portal == (ours.ipv6 ? "[" + ours.host + "]" : ours.host))
      << portal;
  EXPECT_EQ(theirs->target, ours.target);
  EXPECT_EQ(static_cast<unsigned>(theirs->lun), ours.lun);
  EXPECT_EQ(theirs->user, ours.user);
  EXPECT_EQ(theirs->passwd, ours.secret);
  iscsi_destroy_url(theirs);
}

INSTANTIATE_TEST_SUITE_P(Urls, GoodIscsiUrls, testing::ValuesIn(kGoodUrls),
                         [](const testing::TestParamInfo<GoodUrl>& info) {
                           return std::string(info.param.name);
                         });

TEST(IscsiUrl, ArgumentsGiveMutualChapAndTheDigest) {
  IscsiUrl url;
  ASSERT_EQ(platform::drives::ParseIscsiUrl(
                "iscsi://u%s@h/iqn.2003-01.org.example:d/1?header_digest=crc32c&target_user=tgt&"
                "target_password=tsecret",
                url),
            0);
  EXPECT_EQ(url.targetUser, "tgt");
  EXPECT_EQ(url.targetSecret, "tsecret");
  ASSERT_TRUE(url.headerDigest.has_value());
  EXPECT_EQ(*url.headerDigest, platform::drives::HeaderDigest::Crc32c);
}

struct BadUrl {
  const char* name;
  std::string text;
  int error;
};

void PrintTo(const BadUrl& c, std::ostream* os) { *os << c.name; }

const BadUrl kBadUrls[] = {
    {"Empty", "", EINVAL},
    {"NoScheme", "192.0.2.10/iqn.x/1", EINVAL},
    {"OtherScheme", "nfs://host/export/1", EPROTONOSUPPORT},
    {"Iser", "iser://host/iqn.2003-01.org.example:d/1", EPROTONOSUPPORT},
    {"IserArgument", "iscsi://host/iqn.2003-01.org.example:d/1?iser=1", EPROTONOSUPPORT},
    {"NoLun", "iscsi://host/iqn.2003-01.org.example:d", EINVAL},
    {"EmptyLun", "iscsi://host/iqn.2003-01.org.example:d/", EINVAL},
    {"LunAboveTheRecords", "iscsi://host/iqn.2003-01.org.example:d/256", EINVAL},
    {"NegativeLun", "iscsi://host/iqn.2003-01.org.example:d/-1", EINVAL},
    {"LunWithText", "iscsi://host/iqn.2003-01.org.example:d/1a", EINVAL},
    {"ExtraPart", "iscsi://host/iqn.2003-01.org.example:d/1/2", EINVAL},
    {"NoTarget", "iscsi://host//1", EINVAL},
    {"NoPath", "iscsi://host", EINVAL},
    {"NoHost", "iscsi:///iqn.2003-01.org.example:d/1", EINVAL},
    {"PortZero", "iscsi://host:0/iqn.2003-01.org.example:d/1", EINVAL},
    {"PortTooLarge", "iscsi://host:65536/iqn.2003-01.org.example:d/1", EINVAL},
    {"EmptyPort", "iscsi://host:/iqn.2003-01.org.example:d/1", EINVAL},
    {"UserWithoutSecret", "iscsi://alice@host/iqn.2003-01.org.example:d/1", EINVAL},
    {"SecretWithoutUser", "iscsi://%secret@host/iqn.2003-01.org.example:d/1", EINVAL},
    {"EmptySecret", "iscsi://alice%@host/iqn.2003-01.org.example:d/1", EINVAL},
    {"SecondAt", "iscsi://alice%p@ss@host/iqn.2003-01.org.example:d/1", EINVAL},
    {"QuestionMarkBeforeTheAt", "iscsi://alice%S3cret?Pw@host/iqn.2003-01.org.example:d/1", EINVAL},
    {"AtInTheArgumentsOnly", "iscsi://host/iqn.2003-01.org.example:d/1?target_password=p@ss",
     EINVAL},
    {"BrokenEscape", "iscsi://host/iqn.2003-01%zzorg/1", EINVAL},
    {"ShortEscape", "iscsi://host/iqn.2003-01%4/1", EINVAL},
    {"EscapedControl", "iscsi://host/iqn.2003-01%0Aorg/1", EINVAL},
    {"Blank", "iscsi://host/iqn.2003-01 org/1", EINVAL},
    {"ControlCharacter", std::string("iscsi://host/iqn.2003-01.org/1\x01", 31), EINVAL},
    {"UnclosedIpv6", "iscsi://[::1/iqn.2003-01.org.example:d/1", EINVAL},
    {"NotAnIpv6", "iscsi://[zz]:3260/iqn.2003-01.org.example:d/1", EINVAL},
    {"BadDigest", "iscsi://host/iqn.2003-01.org.example:d/1?header_digest=md5", EINVAL},
    {"UnknownArgument", "iscsi://host/iqn.2003-01.org.example:d/1?speed=fast", EINVAL},
    {"ArgumentWithoutValue", "iscsi://host/iqn.2003-01.org.example:d/1?header_digest", EINVAL},
    {"TargetUserAlone", "iscsi://u%s@host/iqn.2003-01.org.example:d/1?target_user=t", EINVAL},
    {"MutualWithoutOwnChap",
     "iscsi://host/iqn.2003-01.org.example:d/1?target_user=t&target_password=p", EINVAL},
    {"LongerThanLibiscsiTakes",
     "iscsi://host/iqn.2003-01.org.example:" + std::string(240, 'a') + "/1", ENAMETOOLONG},
    {"TargetNameTooLong", "iscsi://h/iqn." + std::string(221, 'a') + "/1", ENAMETOOLONG},
};

class BadIscsiUrls : public testing::TestWithParam<BadUrl> {};

TEST_P(BadIscsiUrls, AreRefusedWithTheOpenError) {
  IscsiUrl url;
  EXPECT_EQ(platform::drives::ParseIscsiUrl(GetParam().text, url), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Urls, BadIscsiUrls, testing::ValuesIn(kBadUrls),
                         [](const testing::TestParamInfo<BadUrl>& info) {
                           return std::string(info.param.name);
                         });

struct ShownCase {
  const char* name;
  std::string value;
  std::string shown;
  bool secret;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

const ShownCase kShownCases[] = {
    {"Plain", "iscsi://192.0.2.10:3260/iqn.2003-01.org.example:disk1/1",
     "iscsi://192.0.2.10:3260/iqn.2003-01.org.example:disk1/1", false},
    {"UserAndSecret", "iscsi://alice%s3cret@host/iqn.x:d/1", "iscsi://host/iqn.x:d/1", true},
    {"ColonSecret", "iscsi://alice:s3cret@host/iqn.x:d/1", "iscsi://host/iqn.x:d/1", true},
    {"UserAlone", "iscsi://alice@host/iqn.x:d/1", "iscsi://host/iqn.x:d/1", false},
    {"MutualChap",
     "iscsi://alice%s3cret@host/iqn.x:d/1?target_user=tgt&header_digest=none&target_password=ts",
     "iscsi://host/iqn.x:d/1?header_digest=none", true},
    {"TargetSecretAlone", "iscsi://host/iqn.x:d/1?target_password=ts", "iscsi://host/iqn.x:d/1",
     true},
    // However malformed, nothing before the last '@' is shown.
    {"SecretWithAnAt", "iscsi://alice%p@ss@host/iqn.x:d/1", "iscsi://***@host/iqn.x:d/1", true},
    // A '?' before the '@' may start the arguments or belong to the secret.
    {"QuestionMarkInTheSecret",
     "iscsi://alice%S3cret?Passw0rdXY@127.0.0.1:3272/iqn.2024-01.test.local:chap/1",
     "iscsi://***@127.0.0.1:3272/iqn.2024-01.test.local:chap/1", true},
    {"QuestionMarkAndDigest", "iscsi://alice%S3?cr@h/iqn.x:d/1?header_digest=none",
     "iscsi://***@h/iqn.x:d/1?header_digest=none", true},
    {"SlashHashPercentInTheSecret", "iscsi://alice%S/3#c%et@host/iqn.x:d/1",
     "iscsi://host/iqn.x:d/1", true},
    // Meant as a URL, but none: refused, shown without the user info.
    {"LeadingBlank", " iscsi://alice%S3cret@host/iqn.x:d/1", " iscsi://***@host/iqn.x:d/1", true},
    {"OneSlash", "iscsi:/alice%S3cret@host/iqn.x:d/1", "iscsi:/***@host/iqn.x:d/1", true},
    {"NoSlash", "iscsi:alice%S3cret@host/iqn.x:d/1", "iscsi:***@host/iqn.x:d/1", true},
    {"NoScheme", "alice%S3cret@host/iqn.x:d/1", "***@host/iqn.x:d/1", true},
    {"SchemeWithoutUser", "iscsi:host/iqn.x:d/1?target_password=ts", "iscsi:host/iqn.x:d/1", true},
    {"OtherScheme", "iser://alice%s3cret@host/iqn.x:d/1", "iser://host/iqn.x:d/1", true},
    {"Path", "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4", "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4",
     false},
    {"PathWithPercent", "/srv/images/50%@done.img", "/srv/images/50%@done.img", false},
    {"ControlBytes", std::string("/dev/a\x1b[2Jb", 11), "/dev/a?[2Jb", false},
};

class ShownValues : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownValues, LeaveTheCredentialsOut) {
  const ShownCase& c = GetParam();
  EXPECT_EQ(platform::drives::Shown(c.value), c.shown);
  EXPECT_EQ(platform::drives::HoldsSecret(c.value), c.secret);
}

INSTANTIATE_TEST_SUITE_P(Values, ShownValues, testing::ValuesIn(kShownCases),
                         [](const testing::TestParamInfo<ShownCase>& info) {
                           return std::string(info.param.name);
                         });

std::vector<std::uint8_t> Bytes(const std::string& text, bool nul = true) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (nul) bytes.push_back(0);
  return bytes;
}

TEST(DriveValue, TakesTheTextUpToItsNul) {
  const std::string path = "/dev/disk/by-id/wwn-0x5";
  auto value = platform::drives::ParseDriveValue(Bytes(path + '\0' + "junk"));
  EXPECT_EQ(value.error, 0);
  EXPECT_FALSE(value.iscsi);
  EXPECT_EQ(value.text, path);
  const std::string url = "iscsi://h/iqn.2003-01.org.example:d/1";
  value = platform::drives::ParseDriveValue(Bytes(url + '\0' + "/2", false));
  EXPECT_EQ(value.error, 0);
  EXPECT_TRUE(value.iscsi);
  EXPECT_EQ(value.url.lun, 1u);
}

// A secret holds any printable byte: the user info ends at the first '@'.
TEST(IscsiUrl, ASecretWithSlashHashAndPercentParses) {
  IscsiUrl url;
  ASSERT_EQ(platform::drives::ParseIscsiUrl(
                "iscsi://alice%S/3#c%et@host:3262/iqn.2003-01.org.example:d/7", url),
            0);
  EXPECT_EQ(url.user, "alice");
  EXPECT_EQ(url.secret, "S/3#c%et");
  EXPECT_EQ(url.Portal(), "host:3262");
  EXPECT_EQ(url.lun, 7u);
}

// A value meant as a URL but not one is refused, never taken as a path.
TEST(DriveValue, MistypedUrlsAreRefusedNotOpenedAsPaths) {
  for (const std::string text :
       {" iscsi://alice%S3cret@h/iqn.x:d/1", "iscsi:/alice%S3cret@h/iqn.x:d/1",
        "iscsi:alice%S3cret@h/iqn.x:d/1", "alice%S3cret@h/iqn.x:d/1", "sdb:1",
        "iscsi://alice%S3cret?Pw@h/iqn.x:d/1"}) {
    SCOPED_TRACE(text);
    const auto value = platform::drives::ParseDriveValue(Bytes(text));
    EXPECT_EQ(value.error, EINVAL);
    EXPECT_TRUE(value.iscsi);
    EXPECT_EQ(value.shown.find("S3cret"), std::string::npos) << value.shown;
  }
  // Paths keep their meaning, an '@' after a '/' included.
  for (const std::string text : {"sdb", "/srv/images/50%@done.img", "images/disk.img"}) {
    const auto value = platform::drives::ParseDriveValue(Bytes(text));
    EXPECT_EQ(value.error, 0) << text;
    EXPECT_FALSE(value.iscsi) << text;
  }
}

// Too long to show: the options say so in words, with no byte of it.
TEST(DriveValue, AValueTooLongToShowIsSaidInWords) {
  const std::string text = "iscsi://alice%S3cret@h/" + std::string(5000, 'a');
  const auto value = platform::drives::ParseDriveValue(Bytes(text));
  EXPECT_EQ(value.error, ENAMETOOLONG);
  EXPECT_EQ(value.shown, "(a value of 5023 bytes, longer than the 4095 a name may stand for)");
  EXPECT_TRUE(value.secret);
}

TEST(DriveValue, RefusesWhatCannotNameAnything) {
  EXPECT_EQ(platform::drives::ParseDriveValue(Bytes("")).error, EINVAL);
  EXPECT_EQ(platform::drives::ParseDriveValue({}).error, EINVAL);
  // A number where a text belongs.
  EXPECT_EQ(platform::drives::ParseDriveValue(std::vector<std::uint8_t>{4, 0, 0, 0}).error, EINVAL);
  EXPECT_EQ(platform::drives::ParseDriveValue(Bytes(std::string(4096, 'a'))).error, ENAMETOOLONG);
  EXPECT_EQ(platform::drives::ParseDriveValue(Bytes("iscsi://h/iqn/x")).error, EINVAL);
}

TEST(CommandTimeout, ADwordOfOneSecondToAnHour) {
  using platform::drives::CommandTimeoutSeconds;
  EXPECT_EQ(CommandTimeoutSeconds(std::vector<std::uint8_t>{30, 0, 0, 0}), 30u);
  EXPECT_EQ(CommandTimeoutSeconds(std::vector<std::uint8_t>{0x10, 0x0E, 0, 0}), 3600u);
  EXPECT_EQ(CommandTimeoutSeconds(std::vector<std::uint8_t>{0x11, 0x0E, 0, 0}), 0u);
  EXPECT_EQ(CommandTimeoutSeconds(std::vector<std::uint8_t>{0, 0, 0, 0}), 0u);
  EXPECT_EQ(CommandTimeoutSeconds(std::vector<std::uint8_t>{30, 0, 0}), 0u);
  EXPECT_EQ(CommandTimeoutSeconds(Bytes("30")), 0u);
}

TEST(DevicePath, IsThatOfTheDeviceName) {
  EXPECT_EQ(platform::drives::DevicePathOf("sdb"), "/dev/sdb");
  EXPECT_EQ(platform::drives::DevicePathOf("./disk.img"), "./disk.img");
}

TEST(InitiatorName, DefaultComesFromTheHostName) {
  using platform::drives::DefaultInitiatorName;
  using platform::drives::ValidInitiatorName;
  EXPECT_EQ(DefaultInitiatorName("Build_Host.Example"),
            "iqn.2025-01.org.kelvarin:build-host.example");
  EXPECT_EQ(DefaultInitiatorName(""), "iqn.2025-01.org.kelvarin:localhost");
  const std::string longest = DefaultInitiatorName(std::string(300, 'h'));
  EXPECT_EQ(longest.size(), platform::drives::kMaxIscsiNameLength);
  for (const char* host : {"Build_Host.Example", "", "h\xC3\xA9te", "a b"}) {
    EXPECT_TRUE(ValidInitiatorName(DefaultInitiatorName(host))) << host;
  }
}

TEST(InitiatorName, OnlyTheIscsiNameForms) {
  using platform::drives::ValidInitiatorName;
  EXPECT_TRUE(ValidInitiatorName("iqn.2025-01.org.example:bench"));
  EXPECT_TRUE(ValidInitiatorName("eui.02004567A425678D"));
  EXPECT_TRUE(ValidInitiatorName("naa.52004567BA64678D"));
  EXPECT_FALSE(ValidInitiatorName(""));
  EXPECT_FALSE(ValidInitiatorName("bench-host"));
  EXPECT_FALSE(ValidInitiatorName("iqn.2025-01.org.example:with blank"));
  EXPECT_FALSE(ValidInitiatorName("iqn.2025-01.org.example:" + std::string(200, 'a')));
}

DriveMap MapOf(const std::string& text) {
  platform::hive::Key root;
  platform::hive::ParseError error;
  EXPECT_TRUE(platform::hive::Parse(text, root, error)) << error.message;
  return platform::drives::ReadDriveMap(root);
}

TEST(DriveMap, FindsANameByItsDevicePathWithoutRegardToCase) {
  const DriveMap map = MapOf(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Drives]\n"
      "\"Lun1\"=\"iscsi://alice%secret@h/iqn.2003-01.org.example:d/1\"\n"
      "\"./img\"=\"/srv/disk.img\"\n"
      "\"IscsiInitiatorName\"=\"iqn.2025-01.org.example:me\"\n");
  ASSERT_NE(platform::drives::FindDrive(map, "/dev/lun1"), nullptr);
  ASSERT_NE(platform::drives::FindDrive(map, "/dev/LUN1"), nullptr);
  EXPECT_EQ(platform::drives::FindDrive(map, "./img"), platform::drives::FindDrive(map, "./IMG"));
  EXPECT_NE(platform::drives::FindDrive(map, "./img"), nullptr);
  EXPECT_EQ(platform::drives::FindDrive(map, "/dev/lun2"), nullptr);
  EXPECT_EQ(platform::drives::FindDrive(map, "/dev/sub/lun1"), nullptr);
  // The initiator name is no drive.
  EXPECT_EQ(platform::drives::FindDrive(map, "/dev/IscsiInitiatorName"), nullptr);
  ASSERT_TRUE(map.initiatorName.has_value());
  EXPECT_TRUE(map.holdsSecret);
}

TEST(DriveMap, WithoutTheKeyNothingIsMapped) {
  const DriveMap map = MapOf("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n\"DriveToTest\"=\"sdb\"\n");
  EXPECT_TRUE(map.values.empty());
  EXPECT_FALSE(map.holdsSecret);
  EXPECT_EQ(platform::drives::FindDrive(map, "/dev/sdb"), nullptr);
}

// The options block's view, through the settings hive of the process.
class QueryDosDevice : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KELVARIN_REGISTRY");
    if (old != nullptr) saved_ = old;
    hive_ = dir_.File("settings.reg");
    std::FILE* f = std::fopen(hive_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Drives]\n"
        "\"lun1\"=\"iscsi://alice%s3cret@192.0.2.10/iqn.2003-01.org.example:disk1/1\"\n"
        "\"disk\"=\"/dev/disk/by-id/wwn-0x5000c500a1b2c3d4\"\n"
        "\"short\"=\"sdb\"\n",
        f);
    std::fclose(f);
    setenv("KELVARIN_REGISTRY", hive_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("KELVARIN_REGISTRY");
    } else {
      setenv("KELVARIN_REGISTRY", saved_.c_str(), 1);
    }
  }
  testsupport::TempDir dir_;
  std::string hive_;
  std::string saved_;
};

TEST_F(QueryDosDevice, GivesWhatANameStandsFor) {
  char target[256];
  ASSERT_NE(QueryDosDeviceA("lun1", target, sizeof target), 0u);
  EXPECT_STREQ(target, "iscsi://192.0.2.10/iqn.2003-01.org.example:disk1/1");
  const DWORD n = QueryDosDeviceA("DISK", target, sizeof target);
  EXPECT_STREQ(target, "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4");
  EXPECT_EQ(n, std::strlen(target) + 1);
  // A device name stands for its device path, as DriveToTest does.
  ASSERT_NE(QueryDosDeviceA("short", target, sizeof target), 0u);
  EXPECT_STREQ(target, "/dev/sdb");
}

TEST_F(QueryDosDevice, FailsForOtherNamesAndSmallBuffers) {
  char target[16];
  EXPECT_EQ(QueryDosDeviceA("sdb", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  EXPECT_EQ(QueryDosDeviceA("disk", target, sizeof target), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERANGE));
}

}  // namespace
