/*
 * Exercises the alert configuration from its JSON text, through the merges that fill in what the
 * host has, to files on disk and a document shared between threads. The JSON and merge tests work
 * purely in memory; those that load or save each build their own temporary directory, so no state
 * passes between tests. In the start-up tests order matters: LoadConfiguration yields a document,
 * reset ties it to a path, and only then do the merges change it and save to that path. Expected
 * results are mostly whole documents or whole JSON texts, so an unintended change to an unrelated
 * field also fails.
 */
#include "agent/alarms/alert_config.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/alarms/alert_config_json.h"
#include "common/base64.h"
#include "common/log.h"
#include "tests/agent/alarms/alert_config_samples.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvel::alarms {
namespace {

using test::readFile;
using test::TempDir;

// Builds the one-column table from which a first start takes the e-mail address. The path must not
// already hold a register table, or CREATE TABLE fails. The function returns void because the
// ASSERT macros leave it with a plain return; that ends only this helper, and the calling test
// runs on.
void makeRegisterDb(const std::string& path, const std::string& email) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE register(email TEXT); INSERT INTO register VALUES('" + email + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A database that refuses every connection at once: no routes.
TEST(AlertConfigJson, WriterKeepsFieldOrderAndTellsNeverFilledFromEmptied) {
  // A list has three states: never filled (null), emptied ([]) and filled. A default document has
  // all four lists in the first state, while Backup is still written as an object with zero
  // values.
  EXPECT_EQ(encoded(AlertConfig{}),
            R"({"email":"","Partitions":null,"Processes":null,"Routes":null,"OpenHours":null,)"
            R"("Backup":{"enabled":false,"dayofweek":0,"minuteofday":0,"components":""},"weblogin":false})")
      << "lists never filled are null";

  // emplace() without arguments puts an empty vector into each optional list, which is what
  // separates this document from the default one above.
  AlertConfig emptied;
  emptied.Partitions.emplace();
  emptied.Processes.emplace();
  emptied.Routes.emplace();
  emptied.OpenHours.emplace();
  EXPECT_EQ(encoded(emptied),
            R"({"email":"","Partitions":[],"Processes":[],"Routes":[],"OpenHours":[],)"
            R"("Backup":{"enabled":false,"dayofweek":0,"minuteofday":0,"components":""},"weblogin":false})")
      << "emptied lists are []";

  // Neighbouring numbers differ on purpose: the route carries 1, 2, 3, 4, so two swapped fields
  // would change the expected text. The outer braces are the optional list, then the vector, then
  // the item.
  AlertConfig full;
  full.Email = "ops \"team\"@example.com";
  full.Partitions = {{{"/", -1}}};
  full.Processes = {{{"asterisk", true}}};
  full.Routes = {{{"Zürich", 1, 2, 3, 4, true}}};
  full.OpenHours = {{{2, 480, 1020}}};
  full.Backup = {true, 7, 1439, "as_db"};
  full.WebLogin = true;
  EXPECT_EQ(encoded(full),
            R"({"email":"ops \"team\"@example.com","Partitions":[{"mount":"/","alarm_threshold":-1}],)"
            R"("Processes":[{"process":"asterisk","enabled":true}],"Routes":[{"route":"Zürich","open_threshold":1,)"
            R"("closed_threshold":2,"last_minutes":3,"block":4,"enabled":true}],"OpenHours":[{"day":2,"start":480,)"
            R"("end":1020}],"Backup":{"enabled":true,"dayofweek":7,"minuteofday":1439,"components":"as_db"},)"
            R"("weblogin":true})")
      << "compact, keys in field order, texts escaped, UTF-8 kept";
  // Reading back guards against writer and reader drifting apart together with the fixed text
  // above: a key renamed in both would pass here but fail there.
  EXPECT_EQ(decoded(encoded(full)), full) << "what is written reads back the same";
  EXPECT_EQ(decoded(encoded(emptied)), emptied) << "[] reads back as an emptied list, not as null";

  // The byte FC is ü in Latin-1 but is not valid UTF-8; EF BF BD is the UTF-8 form of the
  // replacement character U+FFFD. Both hex escapes end properly only because the r that follows is
  // not a hex digit; a letter from a to f there would be swallowed into the escape.
  AlertConfig latin1;
  latin1.Routes = {{{"Z\xfcrich", 0, 0, 60, 0, false}}};
  EXPECT_NE(encoded(latin1).find("\"route\":\"Z\xEF\xBF\xBDrich\""), std::string::npos)
      << "a route name that is not UTF-8 is saved with a replacement character instead of failing every save";

  EXPECT_EQ(encodeBackupItem(BackupItem{true, 3, 120, "as_db"}).value_or(""),
            R"({"enabled":true,"dayofweek":3,"minuteofday":120,"components":"as_db"})");
}

// Reading is lenient inside a well-formed object: a bad value costs only its own field, and
// decoding still succeeds. For example 90.0 for last_minutes and 18446744073709551615 for block
// both read as 0, while 9223372036854775807, the int64 maximum, is kept.
TEST(AlertConfigJson, ReadingRules) {
  // Wraps the items in a filled optional, so routes({}) means an emptied list. A bare {} in the
  // expected documents means a list never filled, and the last case depends on that difference.
  auto routes = [](std::vector<RouteItem> items) { return List<RouteItem>(std::move(items)); };
  struct Case {
    const char* why;
    std::string text;
    // Written positionally below: e-mail, partitions, processes, routes, office hours, backup, web
    // login. A new or moved field in AlertConfig shifts these initialisers.
    AlertConfig want;
  } cases[] = {
      {"keys in small letters", R"({"partitions":[{"mount":"/","alarm_threshold":80}],"EMAIL":"a@b"})",
       AlertConfig{"a@b", {{{"/", 80}}}, {}, {}, {}, {}, false}},
      {"keys in capitals, item keys too",
       R"({"WEBLOGIN":true,"PROCESSES":[{"PROCESS":"asterisk","ENABLED":true}],"backup":{"DAYOFWEEK":2}})",
       AlertConfig{"", {}, {{{"asterisk", true}}}, {}, {}, {false, 2, 0, ""}, true}},
      {"the exact key wins wherever it stands", R"({"Email":"loose","email":"exact","WebLogin":true,"weblogin":false})",
       AlertConfig{"exact", {}, {}, {}, {}, {}, false}},
      {"else the first key that differs only in case", R"({"EMAIL":"first","Email":"second"})",
       AlertConfig{"first", {}, {}, {}, {}, {}, false}},
      {"wrong types empty only their own field",
       R"({"email":5,"weblogin":"yes","Partitions":{"mount":"/"},"Backup":[1],)"
       R"("Routes":[{"route":"r","open_threshold":"10","closed_threshold":2.5,"last_minutes":60,"block":true,"enabled":1}]})",
       AlertConfig{"", {}, {}, routes({{"r", 0, 0, 60, 0, false}}), {}, {}, false}},
      {"null leaves fields empty", R"({"email":null,"Partitions":null,"Backup":null,"weblogin":null})", AlertConfig{}},
      {"missing keys", "{}", AlertConfig{}},
      {"unknown keys are ignored", R"({"colour":"blue","Partitions":[{"mount":"/","size":3}],"extra":[1,2]})",
       AlertConfig{"", {{{"/", 0}}}, {}, {}, {}, {}, false}},
      {"integers: negative and int64 limits taken, fractions and exponents and beyond int64 not",
       R"({"Routes":[{"open_threshold":-5,"closed_threshold":9223372036854775807,"last_minutes":90.0,)"
       R"("block":18446744073709551615},{"open_threshold":1e2}]})",
       AlertConfig{"", {}, {}, routes({{"", -5, INT64_MAX, 0, 0, false}, {"", 0, 0, 0, 0, false}}), {}, {}, false}},
      {"list elements that are not objects become empty items",
       R"({"OpenHours":[1,null,{"day":2,"start":0,"end":10}]})",
       AlertConfig{"", {}, {}, {}, {{{0, 0, 0}, {0, 0, 0}, {2, 0, 10}}}, {}, false}},
      {"an empty list stays emptied", R"({"Routes":[]})", AlertConfig{"", {}, {}, routes({}), {}, {}, false}},
  };
  for (const auto& c : cases) {
    auto config = decodeAlertConfig(c.text);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(config) << c.why;
    EXPECT_EQ(*config, c.want) << c.why << "\n got: " << encoded(*config);
  }
}

// Unlike a wrong type in a field, a text that is not exactly one complete object gives no document
// at all, so a half-written file cannot pass for a short configuration.
TEST(AlertConfigJson, RefusesWhatIsNotOneObject) {
  // A real default document is cut, so the break falls amid nested lists and, with size() - 1,
  // leaves everything but the closing brace.
  std::string whole = encoded(defaultAlertConfig("a@b", {"/"}));
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"cut off in the middle", whole.substr(0, whole.size() / 2)},
      {"cut off before the last brace", whole.substr(0, whole.size() - 1)},
      {"empty", ""},
      {"two documents", "{} {}"},
      {"trailing garbage", "{}x"},
      {"an array", "[]"},
      {"null", "null"},
      {"a text", "\"x\""},
      {"a string that is not UTF-8", "{\"email\":\"\xff\"}"},
  };
  // The backup item's decoder must refuse the same texts as the decoder of the whole document.
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeAlertConfig(c.text)) << c.why;
    EXPECT_FALSE(decodeBackupItem(c.text)) << c.why;
  }
  EXPECT_TRUE(decodeAlertConfig(" \n{}\n")) << "white space around the object is fine";
}

// Each merge looks for an existing item by its key (mount, route name or day) and appends only
// when there is none; order and settings of what is already there must survive.
TEST(Merges, AppendMissingItemsAndNeverChangeExistingOnes) {
  AlertConfig config;
  // The values differ from the merge defaults, 90 for a partition and 0, 0, 60, 0, false for a
  // route, so an overwritten item would show.
  config.Partitions = {{{"/", 80}}};
  config.Routes = {{{"gone", 5, 6, 15, 2, true}}};
  config.OpenHours = {{{3, 480, 1020}, {3, 1080, 1200}}};

  mergePartitions(config, {"/", "/boot", "/boot/"});
  EXPECT_EQ(config.Partitions, (List<PartitionItem>{{{"/", 80}, {"/boot", 90}, {"/boot/", 90}}}))
      << "the threshold set for / stays; /boot/ is not /boot byte for byte";

  // "national" comes twice and is not yet in the list, so the merge must also notice names it has
  // just added itself.
  mergeRoutes(config, {"national", "gone", "national"});
  EXPECT_EQ(config.Routes, (List<RouteItem>{{{"gone", 5, 6, 15, 2, true}, {"national", 0, 0, 60, 0, false}}}))
      << "a route no longer in the PBX stays with its settings; a new one is appended once, disabled";

  // Day 3 has two windows, 480 to 1020 and 1080 to 1200. Six days are missing, so the list grows
  // from two items to eight, each new one spanning 0 to 1439, the whole day in minutes.
  mergeOpenHours(config);
  EXPECT_EQ(config.OpenHours, (List<OpenItem>{{{3, 480, 1020},
                                               {3, 1080, 1200},
                                               {1, 0, 1439},
                                               {2, 0, 1439},
                                               {4, 0, 1439},
                                               {5, 0, 1439},
                                               {6, 0, 1439},
                                               {7, 0, 1439}}}))
      << "a day with any window is left alone; missing days are appended in order";
  AlertConfig before = config;
  mergeOpenHours(config);
  EXPECT_EQ(config, before) << "a second merge adds nothing";

  // Merging nothing must not turn null into [], which would change the saved text; the first real
  // route then creates the list.
  AlertConfig blank;
  mergePartitions(blank, {});
  mergeRoutes(blank, {});
  EXPECT_EQ(blank, AlertConfig{}) << "nothing to add leaves a list never filled";
  mergeRoutes(blank, {"r"});
  EXPECT_EQ(blank.Routes, (List<RouteItem>{{{"r", 0, 0, 60, 0, false}}}));
}

TEST(LoadConfiguration, FirstStartWritesTheDefaultsThenTheMergesComplete) {
  TempDir dir;
  HostPaths paths;
  paths.registerDb = dir.file("register.db");
  makeRegisterDb(paths.registerDb, "admin@example.com");
  std::string mounts = dir.write("mounts", kHostMounts);
  std::string conf = dir.file("alerts.json");

  AlertConfig loaded = LoadConfiguration(conf, paths, mounts);
  // Of the four mount lines only the two /dev/vda ones yield partitions; proc and tmpfs are left
  // out.
  EXPECT_EQ(loaded, defaultAlertConfig("admin@example.com", {"/", "/boot"}));
  EXPECT_EQ(readFile(conf), encoded(loaded)) << "the defaults are saved before they are read back";
  // Both searches give the same offset when the first Routes key is directly followed by null and
  // then by a null OpenHours.
  EXPECT_EQ(readFile(conf).find("\"Routes\":null,\"OpenHours\":null"), readFile(conf).find("\"Routes\""))
      << "no routes and no office hours yet";
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // The mask drops the file type bits and keeps permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Loading alone adds no routes or office hours; these three calls do, and each needs the path
  // given to reset to save to.
  SharedAlertConfig myconfig;
  myconfig.reset(loaded, conf);
  myconfig.addPartitionsToConfig(stats::getDiskPartitions(mounts));
  myconfig.addRoutesToConfig(std::vector<std::string>{"national"});
  myconfig.addOpenHoursToConfig();
  EXPECT_EQ(readFile(conf), kFirstStart);
  EXPECT_EQ(myconfig.encode().value_or(""), kFirstStart);
  EXPECT_FALSE(std::filesystem::exists(conf + ".tmp")) << "no temporary file is left behind";

  // The next start reads the file as it is and writes no defaults over it.
  AlertConfig again = LoadConfiguration(conf, paths, dir.write("mounts2", "/dev/vdz /other ext4 rw 0 0\n"));
  // The second mount table names only /other, yet the document is unchanged: an existing file is
  // not compared with the host while loading.
  EXPECT_EQ(encoded(again), kFirstStart);
}

TEST(LoadConfiguration, StartUpMergesSaveOnceAndOnlyWhenSomethingWasAdded) {
  TempDir dir;
  HostPaths paths;
  paths.registerDb = dir.file("register.db");
  makeRegisterDb(paths.registerDb, "admin@example.com");
  std::string mounts = dir.write("mounts", kHostMounts);
  std::string conf = dir.file("alerts.json");
  // The old file and its replacement exist side by side until the rename, so a save gives the path
  // another inode number. This also detects a rewrite with identical content, which comparing
  // texts would miss.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(conf.c_str(), &st), 0);
    return st.st_ino;  // every save renames a new file over the old one
  };
  // The starts share one file and run in order, each beginning with what the previous one left;
  // reordering them changes which ones have something to add.
  struct Start {
    const char* why;
    std::vector<std::string> routes;
    bool saved;
  } starts[] = {
      {"first start: office hours and the route are added", {"national"}, true},
      {"a restart with nothing new leaves the file alone", {"national"}, false},
      {"a new route in the PBX", {"national", "international"}, true},
  };
  (void)LoadConfiguration(conf, paths, mounts);
  for (const Start& start : starts) {
    // Taken before loading, so a save made by LoadConfiguration itself would count as well.
    const auto before = inode();
    SharedAlertConfig myconfig;
    myconfig.reset(LoadConfiguration(conf, paths, mounts), conf);
    myconfig.mergeAtStartup(stats::getDiskPartitions(mounts), start.routes);
    EXPECT_EQ(inode() != before, start.saved) << start.why;
    EXPECT_EQ(readFile(conf), myconfig.encode().value_or("")) << start.why;
  }
  EXPECT_EQ(decoded(readFile(conf)).Routes->size(), 2u);
}

TEST(LoadConfiguration, BrokenOrUnreadableFileGivesAnEmptyDocument) {
  TempDir dir;
  HostPaths paths;
  paths.registerDb = dir.file("register.db");
  makeRegisterDb(paths.registerDb, "admin@example.com");
  std::string mounts = dir.write("mounts", kHostMounts);

  test::LogCapture log;
  // Mode 0600 differs from the 0644 of a newly written file, which lets the last check tell a kept
  // mode from a default one.
  std::string broken = dir.write("broken.json", R"({"email":"a@b","Partitions":[)", 0600);
  EXPECT_EQ(LoadConfiguration(broken, paths, mounts), AlertConfig{}) << "broken JSON: an empty document";
  EXPECT_EQ(readFile(broken), R"({"email":"a@b","Partitions":[)") << "and the file is not replaced by defaults";
  EXPECT_EQ(log.text(), "") << "broken JSON is not reported";

  // A directory cannot be read as a file even by root, so this case does not depend on the user
  // running the tests, as removed permissions would.
  std::string directory = dir.file("dir.json");
  std::filesystem::create_directory(directory);
  EXPECT_EQ(LoadConfiguration(directory, paths, mounts), AlertConfig{});
  EXPECT_NE(log.text().find(directory), std::string::npos) << "the read error is logged: " << log.text();

  // The merges rewrite a broken file with what the host has; e-mail, processes and backup stay empty.
  SharedAlertConfig myconfig;
  myconfig.reset(LoadConfiguration(broken, paths, mounts), broken);
  myconfig.addPartitionsToConfig(stats::getDiskPartitions(mounts));
  myconfig.addRoutesToConfig(std::vector<std::string>{});
  myconfig.addOpenHoursToConfig();
  AlertConfig merged = decoded(readFile(broken));
  EXPECT_EQ(merged.Email, "");
  // None of the three merges touches processes, so the list stays never filled rather than
  // regaining the default asterisk entry.
  EXPECT_EQ(merged.Processes, std::nullopt);
  EXPECT_EQ(merged.Backup, BackupItem{});
  EXPECT_EQ(merged.Partitions, (List<PartitionItem>{{{"/", 90}, {"/boot", 90}}}));
  EXPECT_EQ(merged.OpenHours->size(), 7u);
  struct stat st {};
  ASSERT_EQ(::stat(broken.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST(SaveAlertConfig, AFailedSaveIsLoggedAndKeepsThePreviousFile) {
  TempDir dir;
  std::string conf = dir.write("alerts.json", kFirstStart);
  // The temporary file cannot be created where a directory of that name stands.
  std::filesystem::create_directory(conf + ".tmp");
  test::LogCapture log;
  EXPECT_FALSE(saveAlertConfig(AlertConfig{}, conf));
  EXPECT_EQ(readFile(conf), kFirstStart);
  EXPECT_NE(log.text().find("[!] Error: "), std::string::npos) << log.text();

  // With the obstacle gone the same call succeeds, which shows that the temporary file's name was
  // what made the first save fail.
  std::filesystem::remove(conf + ".tmp");
  EXPECT_TRUE(saveAlertConfig(AlertConfig{}, conf));
  EXPECT_EQ(readFile(conf), encoded(AlertConfig{}));
}

// A document as the remote service last sent it, saved in a temporary directory.
// Run under TSan: one task replaces the document while another takes copies and encodes it.
TEST(SharedAlertConfig, ReplacingWhileAnotherTaskCopies) {
  TempDir dir;
  // The documents a and b differ in e-mail and in lists, so a mix of the two equals neither. Both
  // keep the Backup of first, so backupCopy has one right answer whichever document is current.
  AlertConfig first = defaultAlertConfig("first@example.com", {"/"});
  AlertConfig a = first;
  a.Email = "a@example.com";
  a.Partitions = {{{"/a", 1}, {"/a2", 2}}};
  AlertConfig b = first;
  b.Email = "b@example.com";
  b.Routes = {{{"b", 1, 2, 3, 4, true}}};
  const std::string textA = encoded(a);
  const std::string textB = encoded(b);

  SharedAlertConfig myconfig;
  myconfig.reset(first, dir.file("alerts.json"));
  constexpr int kRounds = 100;
  // Even rounds write a and odd ones b. The last round is 99, so b must be on disk at the end; an
  // odd kRounds would make it a.
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) myconfig.replaceAlertConfig(i % 2 == 0 ? textA : textB, {"/"}, nullptr);
  });
  // Only this thread touches the counter, so it needs no lock or atomic.
  int torn = 0;
  for (int i = 0; i < kRounds; ++i) {
    AlertConfig copy = myconfig.copy();
    if (copy != first && copy != a && copy != b) ++torn;
    // The three reads of a round may see different documents, since a replacement can fall between
    // them. Each is therefore checked by itself against the three allowed states, not against the
    // others.
    std::string text = myconfig.encode().value_or("");
    if (text != encoded(first) && text != textA && text != textB) ++torn;
    if (myconfig.backupCopy() != first.Backup) ++torn;
  }
  // Must come before the file is read, as the final replacement may still be under way, and before
  // the texts and the configuration used by the thread go out of scope.
  writer.join();
  EXPECT_EQ(torn, 0) << "a reader never sees a half-replaced document";
  EXPECT_EQ(readFile(dir.file("alerts.json")), textB) << "the last replacement is on disk";
}

}  // namespace
}  // namespace quorvel::alarms
