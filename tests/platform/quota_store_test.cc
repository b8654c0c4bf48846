#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <quillon/platform/configuration.h>
#include <velamailserver/account/mailbox_quota.h>
#include <velamailserver/log_exception.h>

#include "support/as_nobody.h"
#include "support/quota_world.h"
#include "support/temporary_folder.h"

namespace quillon::platform {
namespace {

using test::PostgresqlWorld;
using test::QuotaWorld;
using test::SqliteWorld;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using velamailserver::ErrorCode;
using velamailserver::LogException;
using velamailserver::account::MailboxQuota;
using velamailserver::account::UGRecord;
using velamailserver::velasdk::VelaGroup;
using velamailserver::velasdk::VelaUser;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned long long kLargest = 18446744073709551615ULL;

// A host with users, groups and a log in files of its own.
class QuotaTest : public testing::Test {
 protected:
  QuotaTest() {
    configuration_.accounts.passwd_file =
        folder_.Write("passwd",
                      "alice:x:70001:100:::\n"
                      "bob:x:70002:100:::\n"
                      "carol:x:70003:100:::\n"
                      "dave:x:70950:100:::\n"
                      "high:x:3000000000:100:::\n"
                      "highest:x:4294967294:100:::\n"
                      "o'br\"ien\\:x:70010:100:::\n"
                      "100%{}:x:70011:100:::\n"
                      "zo\xc3\xab \xf0\x9f\x93\xab:x:70012:100:::\n"
                      "latin\xe9:x:70013:100:::\n");
    configuration_.accounts.group_file =
        folder_.Write("group", "mailstaff:x:70001:\nsales:x:70002:\n");
    configuration_.log.target = "file";
    configuration_.log.file = folder_ / "log";
  }

  void UseStore(const std::string& url, int busy_timeout = 5) {
    configuration_.quota.store = url;
    configuration_.quota.busy_timeout = busy_timeout;
    UseConfiguration(configuration_);
  }

  std::string Log() const {
    return std::filesystem::exists(folder_ / "log") ? folder_.Read("log") : "";
  }

  static std::vector<VelaUser> Users(const std::vector<unsigned>& uids) {
    return {uids.begin(), uids.end()};
  }

  static std::vector<VelaGroup> Groups(const std::vector<unsigned>& gids) {
    return {gids.begin(), gids.end()};
  }

  // Id and value of each record.
  template <typename Record>
  static std::vector<std::string> Values(const std::vector<Record>& records) {
    std::vector<std::string> values;
    for (const Record& record : records) {
      values.push_back(fmt::format("{} {}", record.id, record.value));
    }
    return values;
  }

  // The limits as they are in the store now, seen from a fresh object.
  static std::vector<std::string> Limits(const std::vector<unsigned>& uids) {
    return Values(MailboxQuota().ListUserQuotaLimit(Users(uids)));
  }

  template <typename Operation>
  static LogException FailureOf(Operation operation) {
    try {
      operation();
    } catch (const LogException& error) {
      return error;
    }
    ADD_FAILURE() << "the operation succeeded";
    return {velamailserver::ERR_INTERNAL, "", 3, "", 0};
  }

  static void SetAliceTo(unsigned long long bytes) {
    MailboxQuota().SetUserQuotaLimit(Users({70001}), bytes);
  }

  test::TemporaryFolder folder_;
  Configuration configuration_;
};

// The same on every kind of store.
class QuotaStore : public QuotaTest, public testing::WithParamInterface<const char*> {
 protected:
  QuotaStore() {
    world_ = test::MakeQuotaWorld(GetParam(), folder_ / "quota.db");
    UseStore(world_->Url());
  }

  ~QuotaStore() override { EXPECT_THAT(Log(), Not(HasSubstr(test::kQuotaPassword))); }

  // What another program does to the store.
  void Foreign(const std::vector<std::string>& statements) const {
    const auto session = world_->Connect();
    for (const std::string& statement : statements) {
      *session << statement;
    }
  }

  // The store as messages name it.
  std::string Name() const {
    return std::string(GetParam()) == "Sqlite" ? folder_ / "quota.db" : "postgresql://";
  }

  std::unique_ptr<QuotaWorld> world_;
};

INSTANTIATE_TEST_SUITE_P(, QuotaStore, testing::Values("Sqlite", "Postgresql"),
                         [](const auto& param) { return std::string(param.param); });

TEST_P(QuotaStore, KeepsTheFourKindsOfValuesApart) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001}), 1);
  quota.SetUserQuotaWarning(Users({70001}), 2);
  quota.SetGroupQuotaLimit(Groups({70001}), 3);
  quota.SetGroupQuotaWarning(Groups({70001}), 4);

  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70001, 70002}))), ElementsAre("70001 1"));
  EXPECT_THAT(Values(quota.ListUserQuotaWarning(Users({70001, 70002}))), ElementsAre("70001 2"));
  EXPECT_THAT(Values(quota.ListGroupQuotaLimit(Groups({70001, 70002}))), ElementsAre("70001 3"));
  EXPECT_THAT(Values(quota.ListGroupQuotaWarning(Groups({70001, 70002}))), ElementsAre("70001 4"));

  quota.ClearUserQuotaLimit(Users({70001}));
  EXPECT_THAT(quota.ListUserQuotaLimit(Users({70001})), IsEmpty());
  EXPECT_THAT(Values(quota.ListUserQuotaWarning(Users({70001}))), ElementsAre("70001 2"));
  quota.ClearUserQuotaWarning(Users({70001}));
  EXPECT_THAT(quota.ListUserQuotaWarning(Users({70001})), IsEmpty());
  EXPECT_THAT(Values(quota.ListGroupQuotaLimit(Groups({70001}))), ElementsAre("70001 3"));
  quota.ClearGroupQuotaLimit(Groups({70001}));
  EXPECT_THAT(quota.ListGroupQuotaLimit(Groups({70001})), IsEmpty());
  EXPECT_THAT(Values(quota.ListGroupQuotaWarning(Groups({70001}))), ElementsAre("70001 4"));
  quota.ClearGroupQuotaWarning(Groups({70001}));
  EXPECT_THAT(quota.ListGroupQuotaWarning(Groups({70001})), IsEmpty());
}

TEST_P(QuotaStore, KeepsEverySizeOfValue) {
  for (const unsigned long long bytes : {0ULL, 1ULL, 9007199254740993ULL, 9223372036854775807ULL,
                                         9223372036854775808ULL, kLargest}) {
    SetAliceTo(bytes);
    EXPECT_THAT(Limits({70001}), ElementsAre(fmt::format("70001 {}", bytes)));
  }
}

TEST_P(QuotaStore, ReplacesAndRemovesOnlyWhatIsNamed) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001, 70002, 70003}), 10);
  quota.SetUserQuotaLimit(Users({70002, 70950}), 20);
  EXPECT_THAT(Limits({70001, 70002, 70003, 70950}),
              ElementsAre("70001 10", "70002 20", "70003 10", "70950 20"));

  quota.ClearUserQuotaLimit(Users({70003, 70010, 70001}));
  EXPECT_THAT(Limits({70001, 70002, 70003, 70950}), ElementsAre("70002 20", "70950 20"));
}

TEST_P(QuotaStore, AnEmptyBatchIsNothingToDo) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit({}, 10);
  quota.SetGroupQuotaWarning({}, 10);
  quota.ClearUserQuotaLimit({});
  quota.ClearGroupQuotaWarning({});
  EXPECT_THAT(quota.ListUserQuotaLimit({}), IsEmpty());
  EXPECT_THAT(quota.ListGroupQuotaWarning({}), IsEmpty());
}

TEST_P(QuotaStore, RepeatedSubjectsCountOnceAndComeInOrderOfTheirIds) {
  const auto users = Users({70950, 70001, 70001, 70002, 70950, 70001});
  MailboxQuota quota;
  quota.SetUserQuotaLimit(users, 10);
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(users)),
              ElementsAre("70001 10", "70002 10", "70950 10"));
  quota.ClearUserQuotaLimit(users);
  EXPECT_THAT(quota.ListUserQuotaLimit(users), IsEmpty());
}

TEST_P(QuotaStore, KnowsIdsOf32Bits) {
  const auto users = Users({4294967294, 3000000000});
  MailboxQuota quota;
  quota.SetUserQuotaLimit(users, 10);
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(users)),
              ElementsAre("3000000000 10", "4294967294 10"));
  EXPECT_THAT(Limits({4294967294}), ElementsAre("4294967294 10"));
  quota.ClearUserQuotaLimit(Users({4294967294}));
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(users)), ElementsAre("3000000000 10"));
}

// For people who open the database.
TEST_P(QuotaStore, KeepsTheNamesOfTheAccountsBesideTheValues) {
  const auto users = Users({70001, 70010, 70011, 70012});
  MailboxQuota().SetUserQuotaLimit(users, 10);
  const auto session = world_->Connect();
  for (const VelaUser& user : users) {
    std::string name;
    *session << "SELECT name FROM user_limit WHERE id = " << user.Uid(), soci::into(name);
    EXPECT_EQ(name, user.Name());
  }
}

TEST_P(QuotaStore, TakesANameThatIsNotUtf8) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70013}), 10);
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70013}))), ElementsAre("70013 10"));
}

TEST_P(QuotaStore, HoldsManySubjects) {
  constexpr unsigned kFirst = 100000;
  constexpr unsigned kCount = 100000;
  std::string passwd;
  std::vector<unsigned> uids;
  for (unsigned uid = kFirst; uid < kFirst + kCount; ++uid) {
    passwd += fmt::format("user{0}:x:{0}:100:::\n", uid);
    uids.push_back(uid);
  }
  folder_.Write("passwd", passwd);
  UseConfiguration(configuration_);
  const auto all = Users(uids);
  std::vector<VelaUser> scattered;
  for (std::size_t i = 0; i < all.size(); i += 7) {
    scattered.push_back(all[i]);
  }
  std::reverse(scattered.begin(), scattered.end());

  MailboxQuota quota;
  quota.SetUserQuotaLimit(all, 10);
  const auto listed = quota.ListUserQuotaLimit(all);
  ASSERT_EQ(listed.size(), kCount);
  for (unsigned i = 0; i < kCount; ++i) {
    ASSERT_EQ(listed[i].id, kFirst + i);
  }

  const auto some = quota.ListUserQuotaLimit(scattered);
  ASSERT_EQ(some.size(), scattered.size());
  for (unsigned i = 0; i < some.size(); ++i) {
    ASSERT_EQ(some[i].id, kFirst + 7 * i);
  }

  quota.ClearUserQuotaLimit(scattered);
  EXPECT_EQ(quota.ListUserQuotaLimit(all).size(), kCount - scattered.size());
  EXPECT_THAT(quota.ListUserQuotaLimit(scattered), IsEmpty());
}

TEST_P(QuotaStore, WritesAllOfABatchOrNoneOfIt) {
  SetAliceTo(10);
  Foreign(world_->Refuse("INSERT", 70002));

  MailboxQuota quota;
  const auto failure = FailureOf([&] {
    quota.SetUserQuotaLimit(Users({70001, 70002, 70003}), 20);
  });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_REPLACE);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(Name()), HasSubstr("user_limit"),
                                    HasSubstr("no such luck"), Not(HasSubstr("\n"))));
  EXPECT_THAT(Limits({70001, 70002, 70003}), ElementsAre("70001 10"));

  quota.SetUserQuotaLimit(Users({70001, 70003}), 20);
  EXPECT_THAT(Limits({70001, 70002, 70003}), ElementsAre("70001 20", "70003 20"));
}

TEST_P(QuotaStore, ClearsAllOfABatchOrNoneOfIt) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001, 70002, 70003}), 10);
  Foreign(world_->Refuse("DELETE", 70002));

  const auto failure = FailureOf([&] { quota.ClearUserQuotaLimit(Users({70001, 70002, 70003})); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_DELETE);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(Name()), HasSubstr("no such luck")));
  EXPECT_THAT(Limits({70001, 70002, 70003}), ElementsAre("70001 10", "70002 10", "70003 10"));
}

TEST_P(QuotaStore, NeverAnswersAValueThatIsNoNumberOf64Bits) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001, 70003}), 10);
  Foreign({"INSERT INTO user_limit VALUES (70002, 'bob', '99999999999999999999')"});

  const auto failure = FailureOf([&] { quota.ListUserQuotaLimit(Users({70001, 70002, 70003})); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_SELECT);
  EXPECT_THAT(failure.what(),
              AllOf(HasSubstr(Name()), HasSubstr("user_limit"), HasSubstr("70002")));
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70001, 70003}))),
              ElementsAre("70001 10", "70003 10"));
}

// Nothing but our own table definition forbids it.
TEST_P(QuotaStore, NeverAnswersAValueThatIsMissing) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001}), 10);
  Foreign({"DROP VIEW mail_user_quota", "DROP TABLE user_limit",
           "CREATE TABLE user_limit (id BIGINT PRIMARY KEY, name TEXT, bytes TEXT)",
           "INSERT INTO user_limit VALUES (70001, 'alice', '10'), (70002, 'bob', NULL)"});

  for (const std::vector<unsigned>& uids :
       {std::vector{70001U, 70002U}, std::vector{70001U, 70002U, 4294967294U}}) {
    const auto failure = FailureOf([&] { quota.ListUserQuotaLimit(Users(uids)); });
    EXPECT_EQ(failure.code(), velamailserver::ERR_DB_SELECT);
    EXPECT_THAT(
        failure.what(),
        AllOf(HasSubstr(Name()),
              HasSubstr("the value of id 70002 in user_limit is no 64-bit number: [NULL]")));
  }
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
}

TEST_P(QuotaStore, TheTablesRefuseValuesThatAreNotDigits) {
  SetAliceTo(10);
  for (const char* value : {"", "-1", "1.5", " 1", "abc", "123456789012345678901", "1\n"}) {
    EXPECT_THROW(
        Foreign({fmt::format("INSERT INTO user_limit VALUES (70002, 'bob', '{}')", value)}),
        soci::soci_error)
        << value;
  }
}

TEST_P(QuotaStore, RefusesAStoreOfANewerProgram) {
  SetAliceTo(10);
  Foreign({"UPDATE quota_schema SET version = version + 1"});

  const auto failure = FailureOf([] { SetAliceTo(20); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_UPGRADE);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(Name()), HasSubstr("version 3")));

  Foreign({"UPDATE quota_schema SET version = version - 1"});
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
}

TEST_P(QuotaStore, RefusesAVersionThatIsNoSmallNumber) {
  SetAliceTo(10);
  Foreign({"DROP TABLE quota_schema", "CREATE TABLE quota_schema (version TEXT)"});
  for (const char* version :
       {"abc", "", "-1", "1.5", "1 ", "99999999999", "4294967297", "18446744073709551617"}) {
    Foreign({"DELETE FROM quota_schema",
             fmt::format("INSERT INTO quota_schema VALUES ('{}')", version)});
    const auto failure = FailureOf([] { Limits({70001}); });
    EXPECT_EQ(failure.code(), velamailserver::ERR_DB_UPGRADE) << version;
    EXPECT_THAT(failure.what(), HasSubstr(fmt::format("its schema has version {},", version)));
  }
}

TEST_P(QuotaStore, BringsAStoreOfVersion0UpToDate) {
  Foreign({"CREATE TABLE quota_schema (version INTEGER NOT NULL)",
           "INSERT INTO quota_schema VALUES (0)"});
  SetAliceTo(10);
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));

  int version = 0;
  *world_->Connect() << "SELECT version FROM quota_schema", soci::into(version);
  EXPECT_EQ(version, 2);
}

TEST_P(QuotaStore, LeavesNothingBehindWhenItCannotCreateItsTables) {
  Foreign({"CREATE TABLE group_warning (something TEXT)"});
  const auto failure = FailureOf([] { SetAliceTo(10); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_CREATE);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(Name()), HasSubstr("group_warning")));
  EXPECT_THROW(Foreign({"SELECT * FROM user_limit"}), soci::soci_error);

  Foreign({"DROP TABLE group_warning"});
  SetAliceTo(10);
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
}

TEST_P(QuotaStore, MayBeOpenedForTheFirstTimeByManyProgramsAtOnce) {
  const std::vector<unsigned> uids = {70001, 70002, 70003, 70950, 70010, 70011, 70012, 70013};
  std::array<int, 2> start{};
  ASSERT_EQ(::pipe(start.data()), 0);
  std::vector<pid_t> children;
  for (const unsigned uid : uids) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char never = 0;
      std::ignore = ::read(start[0], &never, 1);  // until all are there
      try {
        MailboxQuota().SetUserQuotaLimit(Users({uid}), uid);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t child : children) {
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << Log();
  }
  EXPECT_EQ(Limits(uids).size(), uids.size());
}

TEST_P(QuotaStore, WaitsForAnotherProgramsWrite) {
  SetAliceTo(10);
  const auto foreign = world_->Connect();
  *foreign << (std::string(GetParam()) == "Sqlite" ? "BEGIN IMMEDIATE" : "BEGIN");
  *foreign << "UPDATE user_limit SET bytes = '15'";
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(700));
    *foreign << "COMMIT";
  });

  const auto begin = Clock::now();
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10")) << "a reader waited for the writer";
  SetAliceTo(20);
  EXPECT_GE(Clock::now() - begin, milliseconds(600));
  release.join();
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 20"));
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_P(QuotaStore, GivesUpOnAnotherProgramsLockAfterTheBusyTimeout) {
  SetAliceTo(10);
  UseStore(world_->Url(), 1);
  const auto foreign = world_->Connect();
  *foreign << (std::string(GetParam()) == "Sqlite" ? "BEGIN IMMEDIATE" : "BEGIN");
  *foreign << "UPDATE user_limit SET bytes = '15'";

  MailboxQuota quota;
  for (const bool is_clear : {false, true}) {
    const auto begin = Clock::now();
    const auto failure = FailureOf([&] {
      if (is_clear) {
        quota.ClearUserQuotaLimit(Users({70001}));
      } else {
        quota.SetUserQuotaLimit(Users({70001}), 20);
      }
    });
    const auto waited = Clock::now() - begin;
    EXPECT_EQ(failure.code(),
              is_clear ? velamailserver::ERR_DB_DELETE : velamailserver::ERR_DB_REPLACE);
    EXPECT_THAT(
        failure.what(),
        AllOf(HasSubstr(Name()), HasSubstr("another program has locked it for more than 1 s")));
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LE(waited, seconds(4));
  }
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  *foreign << "ROLLBACK";
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70001}))), ElementsAre("70001 10"));
  quota.SetUserQuotaLimit(Users({70001}), 20);
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 20"));
}

TEST_P(QuotaStore, ObjectsSeeEachOthersWrites) {
  MailboxQuota first;
  MailboxQuota second;
  first.SetUserQuotaLimit(Users({70001}), 10);
  second.SetUserQuotaLimit(Users({70001}), 20);
  EXPECT_THAT(Values(first.ListUserQuotaLimit(Users({70001}))), ElementsAre("70001 20"));
  first.ClearUserQuotaLimit(Users({70001}));
  EXPECT_THAT(second.ListUserQuotaLimit(Users({70001})), IsEmpty());
}

// What only a file can do.
class SqliteQuotaStore : public QuotaTest {
 protected:
  SqliteQuotaStore() { UseStore("sqlite://" + path_); }

  std::string path_ = folder_ / "quota.db";
};

TEST_F(SqliteQuotaStore, IsNotTouchedBeforeTheFirstOperation) {
  const MailboxQuota quota;
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SqliteQuotaStore, IsCreatedAsAFileOfItsOwnersInWalMode) {
  const mode_t umask = ::umask(0);
  SetAliceTo(10);
  ::umask(umask);
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0640U);

  std::string mode;
  *SqliteWorld(path_).Connect() << "PRAGMA journal_mode", soci::into(mode);
  EXPECT_EQ(mode, "wal");
}

TEST_F(SqliteQuotaStore, MayHaveBlanksAndSignsInItsPath) {
  for (const char* name : {"a  \"b\" d.db", "per%20cent?#.db", "'quoted'\\.db", "zo\xc3\xab.db"}) {
    UseStore("sqlite://" + (folder_ / name));
    SetAliceTo(10);
    EXPECT_GT(std::filesystem::file_size(folder_ / name), 0U);
    EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
  }
}

TEST_F(SqliteQuotaStore, MustNotHaveAnEqualsSignInItsPath) {
  UseStore("sqlite://" + (folder_ / "a=b.db"));
  const auto failure = FailureOf([] { SetAliceTo(10); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
  EXPECT_THAT(failure.what(), HasSubstr("must not hold an equals sign"));
}

TEST_F(SqliteQuotaStore, NeedsItsFolder) {
  UseStore("sqlite://" + (folder_ / "missing/quota.db"));
  MailboxQuota quota;
  const auto failure = FailureOf([&] { quota.ListUserQuotaLimit(Users({70001})); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_CREATE);
  EXPECT_THAT(failure.what(), HasSubstr("mkdir -p " + (folder_ / "missing") + ")"));

  std::filesystem::create_directory(folder_ / "missing");
  EXPECT_THAT(quota.ListUserQuotaLimit(Users({70001})), IsEmpty());
}

TEST_F(SqliteQuotaStore, NeverFollowsALink) {
  SetAliceTo(10);
  for (const std::string target : {"quota.db", "missing.db"}) {
    std::filesystem::remove(folder_ / "link.db");
    std::filesystem::create_symlink(folder_ / target, folder_ / "link.db");
    UseStore("sqlite://" + (folder_ / "link.db"));
    const auto failure = FailureOf([] { SetAliceTo(20); });
    EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
    EXPECT_THAT(failure.what(), AllOf(HasSubstr("link.db"), HasSubstr("a link")));
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing.db"));
  UseStore("sqlite://" + path_);
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
}

TEST_F(SqliteQuotaStore, IsNoFolder) {
  std::filesystem::create_directory(path_);
  const auto failure = FailureOf([] { SetAliceTo(10); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(path_), HasSubstr("not a regular file")));
}

TEST_F(SqliteQuotaStore, MayBeginAsAnEmptyFile) {
  folder_.Write("quota.db", "");
  SetAliceTo(10);
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
}

TEST_F(SqliteQuotaStore, IsLeftAloneWhenItIsNoDatabase) {
  const std::string content(10000, 'x');
  folder_.Write("quota.db", content);
  const auto failure = FailureOf([] { SetAliceTo(10); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(path_), HasSubstr("file is not a database")));
  EXPECT_EQ(folder_.Read("quota.db"), content);
}

TEST_F(SqliteQuotaStore, SaysWhenItIsDamaged) {
  SetAliceTo(10);
  std::string content = folder_.Read("quota.db");
  ASSERT_GT(content.size(), 8192U);
  std::fill(content.begin() + 4096, content.end(), 'x');
  folder_.Write("quota.db", content);

  const auto failure = FailureOf([] { SetAliceTo(20); });
  EXPECT_THAT(failure.what(), AllOf(HasSubstr(path_), HasSubstr("malformed")));
}

TEST_F(SqliteQuotaStore, NeverAnswersAValueThatIsNoText) {
  SetAliceTo(10);
  const auto foreign = SqliteWorld(path_).Connect();
  *foreign << "PRAGMA ignore_check_constraints = ON";
  for (const char* value : {"x'00ff'", "x''", "-5", "zeroblob(1000000)"}) {
    *foreign << "UPDATE user_limit SET bytes = " << value;
    const auto failure = FailureOf([] { Limits({70001}); });
    EXPECT_EQ(failure.code(), velamailserver::ERR_DB_SELECT) << value;
    EXPECT_THAT(failure.what(),
                AllOf(HasSubstr(path_), HasSubstr("the value of id 70001 in user_limit is no")));
  }
}

TEST_F(SqliteQuotaStore, RefusesAVersionThatIsNoSmallNumber) {
  SetAliceTo(10);
  for (const char* version : {"'abc'", "4294967297", "99999999999", "1.5", "-1", "x'31ff'"}) {
    *SqliteWorld(path_).Connect() << "UPDATE quota_schema SET version = " << version;
    EXPECT_EQ(FailureOf([] { SetAliceTo(20); }).code(), velamailserver::ERR_DB_UPGRADE) << version;
  }
}

// As when somebody runs for the first time what only root may.
TEST_F(SqliteQuotaStore, SaysWhoMayCreateIt) {
  const auto users = Users({70001});
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  folder_.Write("log", "");
  std::filesystem::permissions(folder_ / "log", std::filesystem::perms(0666));
  const test::AsNobody nobody;
  const auto failure = FailureOf([&] { MailboxQuota().SetUserQuotaLimit(users, 20); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_CREATE);
  EXPECT_THAT(failure.what(), HasSubstr("Permission denied: run this as root, or as a user who may "
                                        "write to " +
                                        path_ + " and to its folder"));
}

TEST_F(SqliteQuotaStore, DoesNotSendForRootWhenThatIsNotTheReason) {
  SetAliceTo(10);
  const auto users = Users({70001});
  const pid_t child = ::fork();
  if (child == 0) {
    const int free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const rlimit none_left{static_cast<rlim_t>(free), static_cast<rlim_t>(free)};
    ::close(free);
    ::setrlimit(RLIMIT_NOFILE, &none_left);
    std::string message;
    try {
      MailboxQuota().SetUserQuotaLimit(users, 20);
    } catch (const LogException& error) {
      message = error.what();
    }
    const bool is_clear = message.find("unable to open") != std::string::npos &&
                          message.find("root") == std::string::npos;
    ::_exit(is_clear ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0) << Log();
}

TEST_F(SqliteQuotaStore, SaysWhenItMayNotBeWritten) {
  SetAliceTo(10);
  const auto users = Users({70001});
  const std::string remedy = "run this as root, or as a user who may write to " + path_;
  for (const auto& [folder_mode, mode, problem] :
       {std::tuple(0777, 0444, "readonly"), std::tuple(0777, 0, "unable to open"),
        std::tuple(0755, 0666, "readonly")}) {
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(folder_mode));
    std::filesystem::permissions(path_, std::filesystem::perms(mode));
    const pid_t child = ::fork();
    if (child == 0) {
      if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(2);  // root may write everywhere
      }
      std::string message;
      try {
        MailboxQuota().SetUserQuotaLimit(users, 20);
      } catch (const LogException& error) {
        message = error.what();
      }
      const bool is_clear =
          message.find(remedy) != std::string::npos && message.find(problem) != std::string::npos;
      ::_exit(is_clear ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << problem << " " << folder_mode << "\n" << Log();
  }
  std::filesystem::permissions(path_, std::filesystem::perms(0640));
  EXPECT_THAT(Limits({70001}), ElementsAre("70001 10"));
}

TEST_F(SqliteQuotaStore, AnUnknownKindOfStoreIsRefused) {
  UseStore("mysql://root:s3cret@localhost/quota");
  const auto failure = FailureOf([] { SetAliceTo(10); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
  EXPECT_THAT(Log(), AllOf(HasSubstr("quota.store"), Not(HasSubstr(test::kQuotaPassword))));
}

// What only a server can do.
class PostgresqlQuotaStore : public QuotaTest {
 protected:
  PostgresqlQuotaStore() { UseStore(world_.Url(), 2); }

  ~PostgresqlQuotaStore() override { EXPECT_THAT(Log(), Not(HasSubstr(test::kQuotaPassword))); }

  void KillConnections() const {
    *world_.Connect() << "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE datname = current_database() AND pid <> pg_backend_pid()";
  }

  PostgresqlWorld world_;
};

TEST_F(PostgresqlQuotaStore, IsReconnectedWhenItsConnectionWasClosed) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001, 70002}), 10);
  KillConnections();
  quota.SetUserQuotaLimit(Users({70001}), 20);
  KillConnections();
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70001, 70002}))),
              ElementsAre("70001 20", "70002 10"));
  KillConnections();
  quota.ClearUserQuotaLimit(Users({70002}));
  KillConnections();
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70001, 70002}))), ElementsAre("70001 20"));
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(PostgresqlQuotaStore, OutlivesItsServer) {
  MailboxQuota quota;
  quota.SetUserQuotaLimit(Users({70001}), 10);
  test::QuotaServer().Stop();
  for (int i = 0; i < 2; ++i) {
    const auto failure = FailureOf([&] { quota.SetUserQuotaLimit(Users({70001}), 20); });
    EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
    EXPECT_THAT(failure.what(), AllOf(HasSubstr("postgresql://"), HasSubstr("connection to server"),
                                      Not(HasSubstr("\n"))));
  }
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  test::QuotaServer().Start();
  EXPECT_THAT(Values(quota.ListUserQuotaLimit(Users({70001}))), ElementsAre("70001 10"));
}

TEST_F(PostgresqlQuotaStore, GivesUpAServerThatHasStopped) {
  UseStore(world_.Url(), 1);
  SetAliceTo(10);
  test::QuotaServer().Freeze();
  const auto begin = Clock::now();
  const auto failure = FailureOf([] { SetAliceTo(20); });
  test::QuotaServer().Thaw();
  EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
  EXPECT_LE(Clock::now() - begin, seconds(5));
}

TEST_F(PostgresqlQuotaStore, BoundsEveryStatementAtTheServer) {
  SetAliceTo(10);
  const auto foreign = world_.Connect();
  *foreign << "CREATE FUNCTION tell() RETURNS trigger LANGUAGE plpgsql AS"
              " $$ BEGIN RAISE EXCEPTION 'limit %', current_setting('statement_timeout'); END $$";
  *foreign << "CREATE TRIGGER tell BEFORE UPDATE ON user_limit FOR EACH ROW"
              " EXECUTE FUNCTION tell()";
  EXPECT_THAT(FailureOf([] { SetAliceTo(20); }).what(), HasSubstr("limit 20s"));
}

TEST_F(PostgresqlQuotaStore, NamesAServerThatIsNotThere) {
  UseStore("postgresql://quota:s3cret@127.0.0.1:1/mail");
  const auto failure = FailureOf([] { SetAliceTo(10); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION);
  EXPECT_THAT(failure.what(), AllOf(HasSubstr("[postgresql://127.0.0.1:1/mail]"),
                                    HasSubstr("refused"), Not(HasSubstr("\n"))));
}

TEST_F(PostgresqlQuotaStore, NeverShowsAPasswordThatMakesItsUrlUnreadable) {
  for (const char* url :
       {"postgresql://quota:a/s3cret@db/mail", "postgresql://quota:a@s3cret@db/mail",
        "postgresql://quota:%zzs3cret@db/mail", "postgresql://quota@[s3cret/mail",
        "postgresql://quota@db/mail?pass=s3cret", "postgresql://quota:/s3cret@db/mail"}) {
    UseStore(url);
    const auto failure = FailureOf([] { SetAliceTo(10); });
    EXPECT_EQ(failure.code(), velamailserver::ERR_BAD_DB_SESSION) << url;
    EXPECT_THAT(failure.what(),
                AllOf(HasSubstr("quota.store"), Not(HasSubstr(test::kQuotaPassword))));
  }
}

TEST_F(PostgresqlQuotaStore, IsChosenByItsUrlAndNotByTheEnvironment) {
  SetAliceTo(10);
  std::string url = world_.Url();
  // Without a database, PostgreSQL means the one that is called like the user.
  url.erase(url.find("@/") + 2, url.find('?') - url.find("@/") - 2);
  UseStore(url);
  ::setenv("PGDATABASE", "elsewhere", 1);
  ::setenv("PGOPTIONS", "-c default_transaction_read_only=on", 1);
  EXPECT_NO_THROW(SetAliceTo(20));
  ::unsetenv("PGDATABASE");
  ::unsetenv("PGOPTIONS");
}

TEST_F(PostgresqlQuotaStore, ObeysTheOptionsOfItsUrl) {
  UseStore(world_.Url() + "&options=-c%20default_transaction_read_only%3Don");
  const auto failure = FailureOf([] { SetAliceTo(20); });
  EXPECT_EQ(failure.code(), velamailserver::ERR_DB_CREATE);
  EXPECT_THAT(failure.what(), HasSubstr("read-only transaction"));
}

TEST(UGRecordTest, IsValidForADecimalNumberOf64Bits) {
  velamailserver::account::UserRecord record;
  for (const char* value : {"0", "1", "007", "18446744073709551615"}) {
    record.value = value;
    EXPECT_TRUE(record.IsValid()) << value;
  }
  for (const char* value : {"", "-1", "+1", " 1", "1 ", "1.0", "0x1", "18446744073709551616"}) {
    record.value = value;
    EXPECT_FALSE(record.IsValid()) << value;
  }
}

}  // namespace
}  // namespace quillon::platform
