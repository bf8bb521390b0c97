// Joining: the configuration check, the recording folder, the recorder's
// command line and the failures of starting it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <errno.h>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "rec_engine/RecordingEngineImpl.h"
#include "syslog_capture.h"
#include "test_support.h"

namespace {

using namespace tavro::recording;
using librec_test::dated_folder;
using librec_test::is_dir;
using librec_test::read_lines;
using librec_test::recording_handler;
using librec_test::temp_dir;
using librec_test::wait_until;

// The tests hand this string's c_str() to config.appliteDir, a bare pointer, so the text has to
// outlive each join; a constant at namespace scope does.
const std::string kStandinDir = LIBREC_STANDIN_DIR;

// Each row changes a default configuration, calls joinChannelValidationCheck directly and compares
// the result with the system log. The result and the message are separate: a row may expect 0
// together with a message, as "resolution outside mix" does, where the check objects in the log
// and lets the join go on. Rows also differ between -1 and -2, so a change of code for the same
// refusal is noticed.
TEST(JoinChannelValidationCheck, RulesInOrderWithTheirMessages) {
  struct row {
    const char* name;
    std::function<void(RecordingConfig&)> set;
    std::string channel;
    int result;
    const char* message;  // logged exactly once; null: nothing expected
  };
  // Builds the setter for a port row. The inner lambda copies low and high, because it runs in the
  // loop below, long after this call and its parameters are gone.
  auto ports = [](int low, int high) {
    return [low, high](RecordingConfig& c) {
      c.lowUdpPort = low;
      c.highUdpPort = high;
    };
  };
  // Leaves the defaults as they are, so that in these rows the channel name alone decides the
  // result.
  auto nothing = [](RecordingConfig&) {};
  // Being static, these arrays can be named in lambdas that capture nothing, and the pointer
  // stored in mixResolution stays valid when the check reads it after the lambda has returned.
  static char res3[] = "640,360,15";
  static char res0[] = "640,360,15,0";
  static char res_ok[] = "640,360,15,500";
  static char res_junk[] = "640,360,15,500abc";
  // The two sides of the length limit: 64 bytes must pass and 65 must fail.
  const std::string ch64(64, 'c');
  const std::string ch65(65, 'c');
  // The port rows show the arithmetic of the range: 40000 to 40002 is a difference of 2 and is
  // refused, 40000 to 40003 is 3 and passes. With a low bound of 0 neither the size nor the upper
  // limit is held against the range: 0 to 70000 passes without a message, while a low bound of
  // 70000 is refused.
  const std::vector<row> rows = {
      {"low negative", ports(-1, 0), "demo", -2, "Invalid port range! [-1, 0)"},
      {"high negative", ports(0, -5), "demo", -2, "Invalid port range! [0, -5)"},
      {"low too big", ports(70000, 0), "demo", -2, "Invalid port range! [70000, 0)"},
      {"high big, low 0", ports(0, 70000), "demo", 0, nullptr},
      {"both only",
       [](RecordingConfig& c) { c.isAudioOnly = c.isVideoOnly = true; }, "demo", -2,
       "Can't apply both isAudioOnly & isVideoOnly at same time."},
      {"two ports", ports(40000, 40002), "demo", -2,
       "Udp port range should contain at least 3 ports: [40000, 40002)"},
      {"three ports", ports(40000, 40003), "demo", 0, nullptr},
      {"zero low bound", ports(0, 40002), "demo", 0, nullptr},
      {"raw data in mix",
       [](RecordingConfig& c) {
         c.isMixingEnabled = true;
         c.decodeAudio = AUDIO_FORMAT_PCM_FRAME_TYPE;
       },
       "demo", -2, "ERROR:rawdata feature wasn't supported in mix mode !!!"},
      {"resolution outside mix", [](RecordingConfig& c) { c.mixResolution = res3; }, "demo", 0,
       "ERROR:mixResolution only be enabled in video mix mode!!!"},
      {"three numbers",
       [](RecordingConfig& c) {
         // The same three-number text passes with a mere message outside mix mode, in the row
         // above; with mixing on it is refused with -1.
         c.isMixingEnabled = true;
         c.mixResolution = res3;
       },
       "demo", -1, "Illegal resolution: 640,360,15"},
      {"zero bit rate",
       [](RecordingConfig& c) {
         // Four numbers are there, so the count is right; it is the 0 in the last place that makes
         // the text illegal.
         c.isMixingEnabled = true;
         c.mixResolution = res0;
       },
       "demo", -1, "Illegal resolution: 640,360,15,0"},
      {"good resolution",
       [](RecordingConfig& c) {
         c.isMixingEnabled = true;
         c.mixResolution = res_ok;
       },
       "demo", 0, nullptr},
      {"text after the fourth number",
       [](RecordingConfig& c) {
         c.isMixingEnabled = true;
         c.mixResolution = res_junk;
       },
       "demo", 0, nullptr},
      {"mixed av without mix", [](RecordingConfig& c) { c.mixedVideoAudio = true; }, "demo", -1,
       "ERROR:mixedVideoAudio only be enabled in video mix mode!!!"},
      {"mixed av audio-only mix",
       [](RecordingConfig& c) {
         // Mixing is on here, yet audio-only means there is no video mix, so the row gets the same
         // message and result as the row without mixing.
         c.mixedVideoAudio = c.isMixingEnabled = c.isAudioOnly = true;
       },
       "demo", -1, "ERROR:mixedVideoAudio only be enabled in video mix mode!!!"},
      {"empty channel", nothing, "", -2, "channel id is empty"},
      {"64 bytes", nothing, ch64, 0, nullptr},
      {"65 bytes", nothing, ch65, -2, "The length of channel id should not be more than 64"},
      {"slash", nothing, "a/b", -2, "The channel id can't be a folder path"},
      {"dot", nothing, ".", -2, "The channel id can't be a folder path"},
      {"dot dot", nothing, "..", -2, "The channel id can't be a folder path"},
      {"dots inside are fine", nothing, "a..b", 0, nullptr},
      // What the service refuses is refused here, before a folder is named after it.
      {"line feed", nothing, "a\nb", -2,
       "The channel id holds a character the service refuses (byte 1: 0x0a)"},
      {"tab first", nothing, "\tab", -2,
       "The channel id holds a character the service refuses (byte 0: 0x09)"},
      {"double quote", nothing, "a\"b", -2,
       "The channel id holds a character the service refuses (byte 1: 0x22)"},
      {"apostrophe", nothing, "it's", -2,
       "The channel id holds a character the service refuses (byte 2: 0x27)"},
      {"asterisk", nothing, "a*", -2,
       "The channel id holds a character the service refuses (byte 1: 0x2a)"},
      {"backslash", nothing, "a\\b", -2,
       "The channel id holds a character the service refuses (byte 1: 0x5c)"},
      {"delete", nothing, "a\x7f", -2,
       "The channel id holds a character the service refuses (byte 1: 0x7f)"},
      {"byte above 127", nothing, "caf\xc3\xa9", -2,
       "The channel id holds a character the service refuses (byte 3: 0xc3)"},
      {"the word null", nothing, "null", -2, "The channel id \"null\" is refused by the service"},
      {"Null is a name", nothing, "Null", 0, nullptr},
      {"spaces and the rest of printable ASCII",
       nothing, " a~!#$%&()+,-.:;<=>?@[]^_`{|}0 ", 0, nullptr},
      {"idle 2", [](RecordingConfig& c) { c.idleLimitSec = 2; }, "demo", -2,
       "Idle limit should be more than 2 seconds"},
      {"idle 3", [](RecordingConfig& c) { c.idleLimitSec = 3; }, "demo", 0, nullptr},
      {"capture not video only", [](RecordingConfig& c) { c.decodeVideo = VIDEO_FORMAT_JPG_FRAME_TYPE; },
       "demo", 0, "Video capture mode must be set isVideoOnly = 1"},
      {"capture audio only",
       [](RecordingConfig& c) {
         c.decodeVideo = VIDEO_FORMAT_JPG_FILE_TYPE;
         c.isAudioOnly = true;
       },
       "demo", 0, "Video capture mode must be set isAudioOnly = 0"},
      {"capture in mix",
       [](RecordingConfig& c) {
         // Video-only is set so that the capture mode itself has nothing to object to and the mix
         // is the one ground for refusal.
         c.decodeVideo = VIDEO_FORMAT_JPG_FRAME_TYPE;
         c.isVideoOnly = true;
         c.isMixingEnabled = true;
       },
       "demo", -2, "ERROR:rawdata feature wasn't supported in mix mode !!!"},
      {"capture interval 0",
       [](RecordingConfig& c) {
         // Video-only is set here too, which leaves the interval as the only fault. Without this
         // line the interval would be 5, the default seen in the command line tests.
         c.decodeVideo = VIDEO_FORMAT_JPG_FRAME_TYPE;
         c.isVideoOnly = true;
         c.captureInterval = 0;
       },
       "demo", -2, "Illegal video capture interval."},
  };
  recording_handler handler;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new engine for each row keeps anything an earlier row left in its engine out of the next
    // result. The router argument is null, as this test never joins.
    RecordingEngineImpl* engine = new RecordingEngineImpl("app", &handler, nullptr);
    RecordingConfig config;
    r.set(config);
    {
      // The capture covers the check alone: it starts after the engine is built and ends before
      // release(), so lines logged by either can't upset the test for an empty log.
      tavro::testing::syslog_capture logs;
      EXPECT_EQ(engine->joinChannelValidationCheck("key", r.channel.c_str(), 1, config),
                r.result);
      if (r.message != nullptr) {
        // Exactly one: a message that is missing and a message logged twice both fail.
        EXPECT_EQ(logs.count(r.message), 1u);
      } else {
        // A null message is a strict demand: the check may log nothing whatever, not even a
        // harmless note.
        EXPECT_TRUE(logs.lines().empty());
      }
    }
    engine->release();
  }
  // A null channel name fails like an empty one.
  tavro::testing::syslog_capture logs;
  // This case stands outside the table because a row keeps its channel in a std::string, which
  // can't hold a null pointer.
  RecordingEngineImpl* engine = new RecordingEngineImpl("app", &handler, nullptr);
  EXPECT_EQ(engine->joinChannelValidationCheck(nullptr, nullptr, 0, RecordingConfig()), -2);
  EXPECT_EQ(logs.count("channel id is empty"), 1u);
  engine->release();
}

// The folder argument goes in as the root and comes back as the full recording folder, with a
// closing slash. The layout is root, UTC day, then channel and time of day. The fixed time makes
// the calls collide on purpose, so the numbered suffixes can be checked without racing the clock.
TEST(SetRecordFolder, DatedUtcFoldersBelowACreatedRoot) {
  temp_dir tmp;
  // 2017-03-04 05:06:07 UTC
  const time_t t = 1488603967;
  // Neither "data" nor "rec" exists yet, so the call has to make the parents as well as the two
  // dated levels.
  std::string folder = tmp.path() + "/data/rec";
  ASSERT_EQ(RecordingEngineImpl::set_record_folder_at(folder, "demo", t, nullptr), 0);
  EXPECT_EQ(folder, tmp.path() + "/data/rec/20170304/demo_050607/");
  EXPECT_TRUE(is_dir(folder));

  // A second join of the channel within the same second records into a folder of its own, and
  // so does a third; a root with its slash gets no second one.
  std::string again = tmp.path() + "/data/rec/";
  // The folder of the first call is still on disk, and an existing folder is never shared: the
  // name gets _2, and the next call _3.
  ASSERT_EQ(RecordingEngineImpl::set_record_folder_at(again, "demo", t, nullptr), 0);
  EXPECT_EQ(again, tmp.path() + "/data/rec/20170304/demo_050607_2/");
  EXPECT_TRUE(is_dir(again));
  std::string third = tmp.path() + "/data/rec";
  ASSERT_EQ(RecordingEngineImpl::set_record_folder_at(third, "demo", t, nullptr), 0);
  EXPECT_EQ(third, tmp.path() + "/data/rec/20170304/demo_050607_3/");
  // Another channel in that second keeps its plain name.
  std::string other = tmp.path() + "/data/rec";
  ASSERT_EQ(RecordingEngineImpl::set_record_folder_at(other, "demo2", t, nullptr), 0);
  EXPECT_EQ(other, tmp.path() + "/data/rec/20170304/demo2_050607/");

  // A root below a plain file cannot be made.
  librec_test::write_file(tmp.path() + "/file", "x");
  // A path that runs through a plain file can't be created by any user. A folder closed by its
  // permissions would not do, since root passes over those.
  std::string blocked = tmp.path() + "/file/rec";
  EXPECT_EQ(RecordingEngineImpl::set_record_folder_at(blocked, "demo", t, nullptr), -1);
}

// Each failure gives an empty value, so the log message is what tells a missing file, broken JSON
// and a missing or unusable key apart. The second row shows that both comment styles are accepted
// in the file.
TEST(GetValFromCfg, ReadsTheKeyOrExplainsWhy) {
  temp_dir tmp;
  struct row {
    // Null means that no file is written, which differs from a file whose content is wrong.
    const char* content;  // null: no file
    std::string value;
    const char* message;
  };
  const row rows[] = {
      {"{\"Recording_Dir\": \"/x/y\"}", "/x/y", nullptr},
      {"// comment\n{\"Recording_Dir\": \"/x/y\" /* c */}", "/x/y", nullptr},
      {nullptr, "", "ERROR:failed to open config file"},
      {"{\"Recording_Dir\": ", "", "ERROR:failed to parser config file"},
      {"{\"Other\": 1}", "", "ERROR:config file does not contain recording"},
      {"{\"Recording_Dir\": null}", "", "ERROR:config file does not contain recording"},
      {"[1, 2]", "", "ERROR:config file does not contain recording"},
      {"{\"Recording_Dir\": {\"a\": 1}}", "", "ERROR:config file does not contain recording"},
  };
  int i = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.content != nullptr ? r.content : "<no file>");
    tavro::testing::syslog_capture logs;
    // A path of its own for each row: the third row must find no cfg2.json. With one shared path
    // it would read the file left by the row before.
    std::string path = tmp.path() + "/cfg" + std::to_string(i++) + ".json";
    if (r.content != nullptr) librec_test::write_file(path, r.content);
    EXPECT_EQ(RecordingEngineImpl::get_val_from_cfg(path, "Recording_Dir"), r.value);
    // Unlike the validation test, a null message asks nothing of the log here.
    if (r.message != nullptr) {
      EXPECT_EQ(logs.count(r.message), 1u);
    }
  }
}

// Fixture with one engine, not yet joined, and a configuration that names only the recorder's
// folder; each test adds the recording root. Tests that need several joins make engines of their
// own, as an engine joins only once.
class JoinChannel : public ::testing::Test {
 protected:
  JoinChannel() {
    // The recorder inherits this process's environment, so the script is set before any join and
    // replaces one left by an earlier test.
    setenv("TAVRO_STANDIN_SCRIPT", "", 1);
    engine = IRecordingEngine::createTavroRecordingEngine("0123456789abcdef0123456789abcdef",
                                                          &handler);
    config.appliteDir = const_cast<char*>(kStandinDir.c_str());
  }
  // The body of the destructor runs while the members are still alive, so the engine is stopped
  // before the handler it calls and the temporary folder go away. An engine that a test never
  // joined takes the same way out.
  ~JoinChannel() override {
    if (engine != nullptr) {
      engine->leaveChannel();
      engine->release();
    }
  }

  // Reads argv.txt again and again until its last line is all digits, as the descriptor number
  // after --read is at the end of the command line. A file that so far ends in --read keeps it
  // waiting. The outcome of the wait is dropped: after a timeout the caller gets what was read
  // last, and its own checks fail on that.
  std::vector<std::string> wait_for_argv(const std::string& folder) {
    std::vector<std::string> argv;
    wait_until([&] {
      argv = read_lines(folder + "argv.txt");
      return !argv.empty() && argv.back().find_first_not_of("0123456789") == std::string::npos;
    });
    return argv;
  }

  // Declared first and so destroyed last, after all members that may refer to files below it.
  temp_dir tmp;
  recording_handler handler;
  IRecordingEngine* engine = nullptr;
  // Its text fields are bare pointers. The strings behind them belong to the tests and must live
  // at least until joinChannel has returned.
  RecordingConfig config;
};

TEST_F(JoinChannel, CommandLineFolderAndPropertiesFollowTheConfiguration) {
  tavro::testing::syslog_capture logs;
  const std::string root = tmp.path() + "/r";  // missing: created with the rest
  config.recordFileRootDir = const_cast<char*>(root.c_str());
  config.decodeVideo = VIDEO_FORMAT_JPG_FRAME_TYPE;
  // Contradicts the capture mode on purpose. The join still succeeds, logs the message checked
  // below, and the command line carries --video_only without --audio_only.
  config.isAudioOnly = true;
  // The folder name holds the second of the join, which may turn over during the call. Taking the
  // time on both sides allows either name, say demo_050607 or demo_050608.
  const time_t before = time(nullptr);
  ASSERT_EQ(engine->joinChannel("secret-channel-key", "demo", 42, config), 0);
  const time_t after = time(nullptr);

  const char* dir = engine->getProperties()->recordingDir;
  ASSERT_NE(dir, nullptr);
  const std::string folder = dir;
  EXPECT_TRUE(folder == root + "/" + dated_folder(before, "demo") ||
              folder == root + "/" + dated_folder(after, "demo"))
      << folder;
  EXPECT_TRUE(is_dir(folder));

  std::vector<std::string> argv = wait_for_argv(folder);
  // The program, 11 options with a value each, then --write and --read with theirs: 1 + 22 + 4 =
  // 27.
  ASSERT_EQ(argv.size(), 27u);
  const std::string facility = std::to_string(tavro::base::log_config::getFacility());
  const std::vector<std::string> expected = {
      kStandinDir + "/corvane",
      "--app_id", "0123456789abcdef0123456789abcdef",
      // The channel key travels in the environment, off the readable command line.
      "--channel_id", "demo",
      "--uid", "42",
      "--video_only", "1",  // capture mode: video only, no --audio_only
      "--idle", "300",
      "--decode_audio", "0",
      "--decode_video", "3",
      "--capture_interval", "5",
      "--syslog_fclt", facility,
      "--streamType", "0",
      "--recording_file_dir", folder,
  };
  // The first 23 entries are fixed by the configuration and compared in order. The descriptor
  // numbers behind them vary from run to run, so of those only the option names and the difference
  // between the two numbers are checked.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 23), expected);
  EXPECT_EQ(argv[23], "--write");
  EXPECT_EQ(argv[25], "--read");
  EXPECT_NE(argv[24], argv[26]);
  // The first line is the channel key, the second the decryption secret; "-" stands for a variable
  // that is not set.
  EXPECT_EQ(librec_test::read_file(folder + "secrets.txt"), "secret-channel-key\n-\n");

  // The parameters are logged, the channel key only by its length.
  EXPECT_EQ(logs.count("Video capture mode must be set isAudioOnly = 0"), 1u);
  EXPECT_EQ(logs.count("=======params ======"), 1u);
  EXPECT_TRUE(logs.contains("[Wrapper version] "));
  EXPECT_TRUE(logs.contains("<hidden, 18 bytes>"));
  EXPECT_FALSE(logs.contains("secret-channel-key"));
  EXPECT_EQ(logs.count("TAVRO_FILE_ROOT = " + root + "/"), 1u);
  // Once joined, the engine's lines also go to the folder's log file.
  EXPECT_FALSE(librec_test::read_file(folder + "recording_sys.log").empty());

  // One join per engine.
  EXPECT_EQ(engine->joinChannel("k", "demo", 42, config), -1);
}

// Sets the optional fields that the test before leaves alone and pins where their entries go: the
// mix resolution and the ports follow the recording folder, the encryption mode comes before
// --idle. The secret has no entry on the command line.
TEST_F(JoinChannel, OptionalEntriesAndMaskedSecret) {
  tavro::testing::syslog_capture logs;
  const std::string root = tmp.path();
  config.recordFileRootDir = const_cast<char*>(root.c_str());
  std::string applite = kStandinDir + "/";  // a trailing slash is not doubled
  config.appliteDir = const_cast<char*>(applite.c_str());
  static char mode[] = "aes-128-xts";
  static char secret[] = "top-secret-value";
  static char res[] = "640,360,15,500";
  config.decryptionMode = mode;
  config.secret = secret;
  config.isMixingEnabled = true;
  config.mixedVideoAudio = true;
  config.mixResolution = res;
  config.channelProfile = CHANNEL_PROFILE_LIVE_BROADCASTING;
  config.streamType = REMOTE_VIDEO_STREAM_LOW;
  config.lowUdpPort = 40000;
  config.highUdpPort = 41000;
  config.idleLimitSec = 10;
  // With a uid of 0 the expected list has no --uid entry at all, where 42 gave one in the test
  // before.
  ASSERT_EQ(engine->joinChannel("", "room", 0, config), 0);
  const std::string folder = engine->getProperties()->recordingDir;
  std::vector<std::string> argv = wait_for_argv(folder);
  // The list stops at --write, as the number after it is not known beforehand.
  const std::vector<std::string> expected = {
      kStandinDir + "/corvane",
      "--app_id", "0123456789abcdef0123456789abcdef",
      "--channel_id", "room",
      "--mix", "1",
      "--mixedVideoAudio", "1",
      "--live", "1",
      "--encrypt_mode", "aes-128-xts",
      "--idle", "10",
      "--decode_audio", "0",
      "--decode_video", "0",
      "--capture_interval", "5",
      "--syslog_fclt", std::to_string(tavro::base::log_config::getFacility()),
      "--streamType", "1",
      "--recording_file_dir", folder,
      "--mix_resolution", "640,360,15,500",
      "--min_port", "40000",
      "--max_port", "41000",
      "--write",
  };
  // Must be a hard stop: with a shorter argv the range below would run past its end.
  ASSERT_GE(argv.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + expected.size()), expected);
  // Empty key: the app ID; both secrets reach the recorder in its environment.
  EXPECT_EQ(librec_test::read_file(folder + "secrets.txt"),
            "0123456789abcdef0123456789abcdef\ntop-secret-value\n");
  EXPECT_FALSE(logs.contains("top-secret-value"));
  EXPECT_TRUE(logs.contains("<hidden, 16 bytes>"));
  EXPECT_TRUE(logs.contains("aes-128-xts"));
}

// A host that has the two variables in its own environment and joins
// without decryption: the recorder sees the join's key and no secret at all.
TEST_F(JoinChannel, HostsOwnSecretVariablesNeverReachTheRecorder) {
  // Set in this process, which is where the recorder's environment comes from. If the join only
  // added its own variables and left others alone, the secret would show up in secrets.txt.
  setenv("TAVRO_ENCRYPT_SECRET", "hosts-own-secret", 1);
  setenv("TAVRO_CHANNEL_KEY", "hosts-own-key", 1);
  const std::string root = tmp.path();
  config.recordFileRootDir = const_cast<char*>(root.c_str());
  static char mode[] = "aes-128-xts";
  struct row {
    const char* channel;
    char* mode;  // a mode without a secret is no decryption either
  };
  const row rows[] = {{"no-decryption", nullptr}, {"mode-only", mode}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.channel);
    // One engine for each row, because a second join on the same engine is refused.
    IRecordingEngine* e =
        IRecordingEngine::createTavroRecordingEngine("0123456789abcdef0123456789abcdef", &handler);
    config.decryptionMode = r.mode;
    ASSERT_EQ(e->joinChannel("join-key", r.channel, 0, config), 0);
    const std::string folder = e->getProperties()->recordingDir;
    // The list itself is not needed; the wait makes sure the recorder has run before its
    // secrets.txt is read.
    wait_for_argv(folder);
    EXPECT_EQ(librec_test::read_file(folder + "secrets.txt"), "join-key\n-\n");
    e->leaveChannel();
    e->release();
  }
  // The environment is shared by the whole process, so the variables must not linger for the tests
  // that follow.
  unsetenv("TAVRO_ENCRYPT_SECRET");
  unsetenv("TAVRO_CHANNEL_KEY");
}

// A folder named by the configuration file is used as it stands: it is created with its parents
// and gets a closing slash, but no day or channel level below it.
TEST_F(JoinChannel, ConfigurationFileNamesTheFolder) {
  const std::string target = tmp.path() + "/cfg/x/y";
  const std::string cfg = tmp.path() + "/rec.json";
  librec_test::write_file(cfg, "{\"Recording_Dir\": \"" + target + "\"}");
  config.cfgFilePath = const_cast<char*>(cfg.c_str());
  ASSERT_EQ(engine->joinChannel("k", "demo", 1, config), 0);
  ASSERT_NE(engine->getProperties()->recordingDir, nullptr);
  EXPECT_EQ(std::string(engine->getProperties()->recordingDir), target + "/");
  EXPECT_TRUE(is_dir(target));
  std::vector<std::string> argv = wait_for_argv(target + "/");
  ASSERT_GE(argv.size(), 2u);
  // The command line ends in --write, a number, --read, a number, so the fifth entry from the end
  // is the value of --recording_file_dir. This holds because no resolution or ports are
  // configured; their entries would come in between.
  EXPECT_EQ(argv[argv.size() - 5], target + "/");
}

TEST_F(JoinChannel, FolderFailuresRefuseTheJoin) {
  struct row {
    const char* name;
    std::function<void(RecordingConfig&, const std::string&)> set;
    const char* message;
  };
  // The setters return before joinChannel reads the configuration, so the text behind its pointers
  // has to outlive them. Static strings do, and lambdas without a capture can still assign to
  // them.
  static std::string root_text, cfg_text;
  const std::vector<row> rows = {
      {"both root and file",
       [](RecordingConfig& c, const std::string& t) {
         // Neither path is created. Setting both fields is enough for the refusal.
         root_text = t;
         cfg_text = t + "/rec.json";
         c.recordFileRootDir = const_cast<char*>(root_text.c_str());
         c.cfgFilePath = const_cast<char*>(cfg_text.c_str());
       },
       "You can't set both cfgFilePath and recordFileRootDir"},
      {"file without the key",
       [](RecordingConfig& c, const std::string& t) {
         // Valid JSON without Recording_Dir: the file opens and parses, and the join still fails
         // since there is no folder to take from it.
         cfg_text = t + "/nokey.json";
         librec_test::write_file(cfg_text, "{}");
         c.cfgFilePath = const_cast<char*>(cfg_text.c_str());
       },
       "Failed to load config file"},
      {"configured folder under a file",
       [](RecordingConfig& c, const std::string& t) {
         librec_test::write_file(t + "/plain", "x");
         cfg_text = t + "/blocked.json";
         librec_test::write_file(cfg_text, "{\"Recording_Dir\": \"" + t + "/plain/rec\"}");
         c.cfgFilePath = const_cast<char*>(cfg_text.c_str());
       },
       "Failed to create the recording folder in config file"},
      {"root under a file",
       [](RecordingConfig& c, const std::string& t) {
         librec_test::write_file(t + "/plain2", "x");
         root_text = t + "/plain2/rec";
         c.recordFileRootDir = const_cast<char*>(root_text.c_str());
       },
       "Failed to create the recording folder"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tavro::testing::syslog_capture logs;
    recording_handler h;
    IRecordingEngine* e = IRecordingEngine::createTavroRecordingEngine("app", &h);
    RecordingConfig c;
    c.appliteDir = const_cast<char*>(kStandinDir.c_str());
    r.set(c, tmp.path());
    EXPECT_EQ(e->joinChannel("k", "demo", 1, c), -1);
    EXPECT_EQ(logs.count(r.message), 1u);
    EXPECT_FALSE(logs.contains("The QEV created"));
    e->release();
  }
}

TEST_F(JoinChannel, EnvironmentRootIsUsedWithoutAConfiguredRoot) {
  // A set but empty variable is an empty root: the dated folders go straight
  // below the working folder, and the folder text starts with the date.
  const std::string work = tmp.path() + "/work";
  // Has to exist beforehand, because chdir would fail on a missing folder.
  mkdir(work.c_str(), 0700);
  struct row {
    const char* name;
    std::string value;   // TAVRO_FILE_ROOT
    std::string prefix;  // of the folder text
    std::string base;    // what the folder text is relative to
  };
  const std::vector<row> rows = {
      {"root folder", tmp.path() + "/env_root", tmp.path() + "/env_root/", ""},
      {"empty", "", "", work + "/"},
  };
  // The working folder belongs to the whole process and is put back after each join, so that later
  // rows and tests start from the same place.
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_handler h;
    IRecordingEngine* e =
        IRecordingEngine::createTavroRecordingEngine("0123456789abcdef0123456789abcdef", &h);
    ASSERT_EQ(chdir(work.c_str()), 0);
    setenv("TAVRO_FILE_ROOT", r.value.c_str(), 1);
    const time_t before = time(nullptr);
    // The result is only stored here and checked after the variable and the working folder are
    // restored, so a failed join does not leave either one changed. The configuration names
    // neither a root nor a file, which is what brings the environment variable into play.
    const int rc = e->joinChannel("k", "demo", 1, config);
    const time_t after = time(nullptr);
    unsetenv("TAVRO_FILE_ROOT");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(rc, 0);
    const std::string folder = e->getProperties()->recordingDir;
    EXPECT_TRUE(folder == r.prefix + dated_folder(before, "demo") ||
                folder == r.prefix + dated_folder(after, "demo"))
        << folder;
    // The working folder has been changed back by now, so a relative folder text has to be
    // resolved against the one the join ran in.
    EXPECT_TRUE(is_dir(r.base + folder)) << r.base + folder;
    e->leaveChannel();
    e->release();
  }
}

// Input that cannot work is refused by joinChannel itself, before any folder
// is made or any process started: the result says so at once, and the reason
// is one line of the system log and one of the host's standard error (the
// host's log when no system logger runs).
TEST_F(JoinChannel, BadInputIsRefusedAtOnceWithItsReasonAndNoFolder) {
  const std::string no_program = tmp.path() + "/no_program";
  mkdir(no_program.c_str(), 0700);
  const std::string plain_program = tmp.path() + "/plain_program";
  mkdir(plain_program.c_str(), 0700);
  librec_test::write_file(plain_program + "/corvane", "#!/bin/sh\n");
  // No execute bit for anyone, so the program is refused even when the tests run as root.
  chmod((plain_program + "/corvane").c_str(), 0644);
  const std::string dir_program = tmp.path() + "/dir_program";
  mkdir(dir_program.c_str(), 0700);
  // A folder normally carries execute bits, so a check of the permission alone would take it for a
  // program. It needs its own test and gives "Is a directory".
  mkdir((dir_program + "/corvane").c_str(), 0700);
  librec_test::write_file(tmp.path() + "/plain", "x");
  const std::string blocked_root = tmp.path() + "/plain/rec";
  const std::string root = tmp.path() + "/root";
  const std::string cwd = tmp.path() + "/cwd";
  mkdir(cwd.c_str(), 0700);
  // Well-formed JSON, so its length is the only fault: 13 bytes before the text, 65536 of text and
  // 2 after it make 65551, above the limit of 65535.
  const std::string long_object = "{\"rtc.note\":\"" + std::string(65536, 'n') + "\"}";

  struct row {
    const char* name;
    std::string applite;      // empty: none, found on PATH
    std::string path_env;     // PATH while joining, when set
    std::string channel;
    const char* engine_json;  // the recorder's tavrosdk.json in the working directory; null: none
    std::string root_dir;
    int result;
    std::string reason;       // in the log line and on standard error
  };
  // The programs and the channel name are refused with -2, the engine configuration and the root
  // with -1. Column 32 in the JSON row is the closing brace: the comma before it, at column 31,
  // promises another member that never comes. In the search path row one folder is empty and the
  // other holds a file that can't be executed, so neither counts.
  const std::vector<row> rows = {
      {"program missing", no_program, "", "demo", nullptr, root, -2,
       "The recorder program " + no_program + "/corvane can't be run: No such file or directory"},
      {"program not executable", plain_program, "", "demo", nullptr, root, -2,
       "The recorder program " + plain_program + "/corvane can't be run: Permission denied"},
      {"program is a folder", dir_program, "", "demo", nullptr, root, -2,
       "The recorder program " + dir_program + "/corvane can't be run: Is a directory"},
      {"program not on the search path", "", no_program + ":" + plain_program, "demo", nullptr,
       root, -2, "The recorder program corvane is on none of the folders of PATH"},
      {"line feed in the channel", kStandinDir, "", "a\nb", nullptr, root, -2,
       "The channel id holds a character the service refuses (byte 1: 0x0a)"},
      {"engine parameters that are no JSON", kStandinDir, "", "demo",
       "{\"rtc.vocs_list\":[\"127.0.0.1\"],}", root, -1,
       "The recorder's engine configuration " + cwd +
           "/tavrosdk.json is not a JSON object: Line 1, Column 32: Missing '}' or object member "
           "name"},
      {"engine parameters that are an array", kStandinDir, "", "demo", "[1]", root, -1,
       "The recorder's engine configuration " + cwd + "/tavrosdk.json is not a JSON object"},
      {"empty engine parameters", kStandinDir, "", "demo", "", root, -1,
       "The recorder's engine configuration " + cwd + "/tavrosdk.json is empty"},
      // The stack reads 65535 bytes and would fail on the cut text.
      {"engine parameters longer than the stack reads", kStandinDir, "", "demo",
       long_object.c_str(), root, -1,
       "The recorder's engine configuration " + cwd +
           "/tavrosdk.json is longer than the 65535 bytes the engine reads"},
      {"root that cannot be made", kStandinDir, "", "demo", nullptr, blocked_root, -1,
       "Failed to create the recording folder " + blocked_root + "/"},
  };
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string engine_json = cwd + "/tavrosdk.json";
    // Clears what the previous row wrote, so a row with null really runs without the file. That
    // there may be nothing to remove does not matter.
    unlink(engine_json.c_str());
    if (r.engine_json != nullptr) librec_test::write_file(engine_json, r.engine_json);
    tavro::testing::syslog_capture logs;
    recording_handler h;
    IRecordingEngine* e = IRecordingEngine::createTavroRecordingEngine("app", &h);
    RecordingConfig c;
    c.appliteDir = r.applite.empty() ? nullptr : const_cast<char*>(r.applite.c_str());
    c.recordFileRootDir = const_cast<char*>(r.root_dir.c_str());
    if (!r.path_env.empty()) setenv("PATH", r.path_env.c_str(), 1);
    // The engine configuration is looked for in the working folder, so the join has to run from
    // there.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ::testing::internal::CaptureStderr();
    const int rc = e->joinChannel("k", r.channel.c_str(), 1, c);
    // Ends the capture before any check can leave the test; gtest allows only one capture of
    // standard error at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(previous), 0);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(logs.count(r.reason), 1u);
    EXPECT_NE(err.find("joinChannel refused (" + std::to_string(r.result) + "): " + r.reason),
              std::string::npos)
        << err;
    // One newline means one line: the reason must not be followed or preceded by other output.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(logs.contains("The QEV created"));
    EXPECT_EQ(e->getProperties()->recordingDir, nullptr);
    // No row may create this folder, so it is shared by nearly all of them. The last row uses a
    // root below a plain file, which can't exist.
    EXPECT_FALSE(is_dir(root)) << "a folder was made";
    e->release();
    // The host learns of the refusal from the result alone; no callback comes, not even during
    // release().
    EXPECT_TRUE(h.events().empty());
  }
  unlink((cwd + "/tavrosdk.json").c_str());
}

// A program that passes the checks and still cannot be executed (here its
// interpreter is missing) reports itself through the pipe; the host then
// hears that nothing records.
TEST_F(JoinChannel, ProgramThatFailsToExecuteGivesCreateProcessErrorAndALeave) {
  const std::string root = tmp.path();
  const std::string dir = tmp.path() + "/broken_program";
  mkdir(dir.c_str(), 0700);
  // The file exists and is executable, so the check before the start lets it through. execve then
  // fails with ENOENT, which here refers to the interpreter and not to the program.
  librec_test::write_file(dir + "/corvane", "#!/nonexistent/interpreter\n");
  chmod((dir + "/corvane").c_str(), 0755);
  config.recordFileRootDir = const_cast<char*>(root.c_str());
  config.appliteDir = const_cast<char*>(dir.c_str());
  // Returns 0, as the failure only comes up in the new process, after the checks have passed.
  ASSERT_EQ(engine->joinChannel("k", "demo", 1, config), 0);
  ASSERT_TRUE(handler.wait_for("leave"));
  auto events = handler.events();
  // Only the first and the last event are pinned: the error that names the cause, and the leave
  // that closes the session. What may come between them is left open.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "error");
  EXPECT_EQ(events[0].a, ENOENT);
  EXPECT_EQ(events[0].b, STAT_ERR_CREATE_PROCESS);
  EXPECT_EQ(events.back().name, "leave");
  EXPECT_EQ(events.back().a, LEAVE_CODE_INIT);
}

// Counts the entries of /proc/self/task, where Linux keeps one folder for each thread of the
// process. Names that begin with a dot are "." and ".." and add 0. The result is 0 if the folder
// can't be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
    closedir(tasks);
  }
  return n;
}

// A router that cannot make its pipes or fork, as when descriptors or
// processes run out.
class failing_router : public librec_test::recording_router {
 public:
  // Fails before anything is made and returns the negative errno, so the caller has no pipe,
  // process or event to learn from. The counter shows that the join got as far as the router and
  // did not try again.
  int start(std::vector<const char*>&, tavro::base::event_loop*) override {
    ++starts;
    return -EMFILE;
  }
  int starts = 0;
};

// The router reports such a failure only through its result: the join must
// fail at once and leave no thread that would wait for a recorder.
TEST(JoinChannelRouterFailure, ReturnsMinusOneAndStartsNoThread) {
  tavro::testing::syslog_capture logs;
  temp_dir tmp;
  recording_handler handler;
  // The test keeps this pointer only to read the counter, does so before release(), and never
  // deletes the router itself.
  failing_router* router = new failing_router();
  RecordingEngineImpl* engine = new RecordingEngineImpl("app", &handler, router);
  RecordingConfig config;
  std::string root = tmp.path();
  config.recordFileRootDir = const_cast<char*>(root.c_str());
  config.appliteDir = const_cast<char*>(kStandinDir.c_str());
  // Taken before the join as the yardstick. The comparison below allows fewer threads, since one
  // left over from an earlier test may end in the meantime, but not one more.
  const size_t threads = thread_count();
  EXPECT_EQ(engine->joinChannel("k", "demo", 1, config), -1);
  EXPECT_EQ(router->starts, 1);
  EXPECT_LE(thread_count(), threads);
  EXPECT_TRUE(logs.contains("Failed to start the recorder"));
  EXPECT_EQ(engine->leaveChannel(), 0);  // nothing to wait for
  engine->release();
  EXPECT_TRUE(handler.events().empty());
}

}  // namespace
