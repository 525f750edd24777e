// Parts of the process shell in the test process: settings, atomic store writes, the
// coalescing store writer and the data folder lock.

#include <gtest/gtest.h>

#include <oru_sdk/link_options.h>

#include "sdk/shell/access_server.h"
#include "sdk/shell/data_folder.h"
#include "sdk/shell/file_io.h"
#include "sdk/shell/node_json_writer.h"
#include "sdk/shell/store_writer.h"
#include "tests/sdk/shell/test_link_process.h"

namespace shell_test {
namespace {

using namespace zelko::oru_sdk;
using namespace zelko::oru_sdk::shell;

// Hands out a fixed configuration, as a file would.
class FixedConfig : public ConfigLoader {
 public:
  // Takes over the settings that load() will return; an empty map stands for a configuration file
  // without settings.
  explicit FixedConfig(VariantMap settings) : settings_(std::move(settings)) {}
  // The path asked for is ignored. The source name is still set, because error texts quote it and
  // LinkOptions::config_file keeps it.
  VariantMap load(const std::string&, std::string& source) override {
    source = "fixed.json";
    return settings_;
  }

 private:
  VariantMap settings_;
};

// Runs the same two steps as a real start, parsing the command line and then merging it with the
// configuration, but without a process or a file. Refused settings leave it as exceptions.
LinkOptions options_of(std::vector<std::string> args, VariantMap file = {}) {
  // The program name takes the place of argv[0], which is not an option.
  args.insert(args.begin(), "link");
  std::vector<const char*> argv;
  // The pointers refer into `args`, so the vector must not change from here until the parsing is
  // done.
  for (const auto& a : args) argv.push_back(a.c_str());
  FixedConfig config(std::move(file));
  return make_link_options(parse_command_line(static_cast<int>(argv.size()), argv.data()), config);
}

// The same file settings are used twice, first alone and then under a command line, so each
// difference between the two results is due to the options.
TEST(LinkOptions, DefaultsThenFileThenCommandLine) {
  const LinkOptions defaults = options_of({});
  EXPECT_EQ(defaults.data_folder, "link_data");
  EXPECT_EQ(defaults.access_address, "127.0.0.1");
  EXPECT_EQ(defaults.access_port, LinkOptions::kDefaultAccessPort);
  EXPECT_EQ(defaults.log_level, LogLevel::Info);
  EXPECT_EQ(defaults.debug_level, DebugLevel::Off);
  EXPECT_TRUE(defaults.log_file.empty());
  EXPECT_TRUE(defaults.tokens.empty());

  // Levels may be given by name or by number: debug_level 3 becomes L3, and a token's level 4
  // becomes Admin.
  const VariantMap file{{"data_folder", "f"},   {"access_address", "0.0.0.0"}, {"access_port", 9000},
                        {"log_level", "debug"}, {"debug_level", 3},            {"log_file", "f.log"},
                        {"invoke_timeout_ms", 250}, {"tokens", VariantMap{{"t1", "write"}, {"t2", 4}}}};
  const LinkOptions from_file = options_of({}, file);
  EXPECT_EQ(from_file.config_file, "fixed.json");
  EXPECT_EQ(from_file.data_folder, "f");
  EXPECT_EQ(from_file.access_address, "0.0.0.0");
  EXPECT_EQ(from_file.access_port, 9000);
  EXPECT_EQ(from_file.log_level, LogLevel::Debug);
  EXPECT_EQ(from_file.debug_level, DebugLevel::L3);
  EXPECT_EQ(from_file.log_file, "f.log");
  EXPECT_EQ(from_file.invoke_timeout.count(), 250);
  EXPECT_EQ(from_file.tokens, (std::map<std::string, PermissionLevel>{{"t1", PermissionLevel::Write},
                                                                      {"t2", PermissionLevel::Admin}}));

  // The options mix both spellings. `--debug-level=0` replaces the file's 3, which shows that a
  // zero counts as given and not as absent.
  const LinkOptions overridden = options_of({"--data-folder", "c", "--access-port=9001", "--log-level", "2",
                                             "--debug-level=0", "--log-file", "c.log", "--access-address", "::1"},
                                            file);
  EXPECT_EQ(overridden.data_folder, "c");
  EXPECT_EQ(overridden.access_port, 9001);
  EXPECT_EQ(overridden.log_level, LogLevel::Error);
  EXPECT_EQ(overridden.debug_level, DebugLevel::Off);
  EXPECT_EQ(overridden.log_file, "c.log");
  EXPECT_EQ(overridden.access_address, "::1");
  EXPECT_EQ(overridden.tokens.size(), 2u);  // the file's
}

TEST(LinkOptions, HelpAndVersionRequests) {
  // Help wins although the version was asked for first.
  const char* help[] = {"link", "--version", "--help"};
  EXPECT_EQ(parse_command_line(3, help).request, CommandLine::Request::Help);
  const char* version[] = {"link", "--version"};
  EXPECT_EQ(parse_command_line(2, version).request, CommandLine::Request::Version);
}

// Covers both sources of a setting. The message must name the option, or the setting and its file,
// so that a user can find the mistake, while a token, being a key of the `tokens` map, must stay
// out of it.
TEST(LinkOptions, RefusedSettingsNameTheSettingAndNeverTheToken) {
  struct Case {
    std::vector<std::string> args;
    VariantMap file;
    std::string expected;
  };
  // 65536 is one above the highest port, and `80x` must not be read as 80. Setting names are case
  // sensitive, so `Data_Folder` is unknown.
  const Case cases[] = {
      {{"--access-port", "65536"}, {}, "invalid value '65536' of option '--access-port'"},
      {{"--access-port", "80x"}, {}, "option '--access-port'"},
      {{"--debug-level", "6"}, {}, "option '--debug-level'"},
      {{"--log-level", "chatty"}, {}, "option '--log-level'"},
      {{"--invoke-timeout-ms", "0"}, {}, "option '--invoke-timeout-ms'"},
      {{"--data-folder="}, {}, "option '--data-folder'"},
      {{}, {{"access_port", -1}}, "setting 'access_port' of configuration file 'fixed.json'"},
      {{}, {{"access_port", 8.5}}, "setting 'access_port'"},
      {{}, {{"data_folder", 3}}, "setting 'data_folder'"},
      {{}, {{"tokens", "abc"}}, "setting 'tokens'"},
      {{}, {{"tokens", VariantMap{{"s3cr3t", "root"}}}}, "a token's level"},
      {{}, {{"tokens", VariantMap{{"s3cr3t", 0}}}}, "a token's level"},
      {{}, {{"Data_Folder", "x"}}, "unknown setting 'Data_Folder'"},
  };
  for (const auto& c : cases) {
    try {
      options_of(c.args, c.file);
      // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing, so the
      // handler below does not swallow it.
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
}

TEST(LinkOptions, FileLoaderReadsTheDefaultFileOnlyWhenPresent) {
  TempFolder dir;
  FileConfigLoader loader(dir.file("link_config.json"));
  // Starts with a text of its own so that the check below can tell a cleared source from an
  // untouched one.
  std::string source = "x";
  // An empty path means that none was given: the default file is tried, and its absence is no
  // error.
  EXPECT_TRUE(loader.load("", source).empty());
  EXPECT_EQ(source, "");
  write_text(dir.file("link_config.json"), R"({"access_port": 9100})");
  EXPECT_EQ(loader.load("", source).at("access_port"), VariantBase(9100u));
  EXPECT_EQ(source, dir.file("link_config.json"));
  // An explicit path must exist.
  EXPECT_THROW(loader.load(dir.file("absent.json"), source), std::runtime_error);
}

TEST(StoreFile, WritesAtomicallyAndReadsBack) {
  TempFolder dir;
  StoreFile store(dir.file("store.json"));
  // A store that does not exist yet is an empty optional and not an error, as on a first start.
  EXPECT_FALSE(store.read().has_value());
  // The negative number keeps its signed kind through JSON, so the image compares equal after
  // reading; a positive one would come back unsigned.
  const VariantBase image = VariantArray{VariantMap{{"path", "/a"}, {"n", -3}}};
  store.write(image);
  EXPECT_EQ(store.read(), image);
  // The text goes to a temporary file beside the store first; after a finished write that file
  // must be gone.
  EXPECT_FALSE(std::filesystem::exists(dir.file("store.json.tmp")));
}

TEST(StoreFile, FailedWriteLeavesThePreviousStore) {
  TempFolder dir;
  StoreFile store(dir.file("store.json"));
  // Puts a good store in place, whose text is then compared to show that the failed write did not
  // touch it.
  store.write(VariantBase("old"));
  const std::string before = read_text(dir.file("store.json"));
  // The temporary file cannot be created where a folder of its name stands.
  std::filesystem::create_directory(dir.file("store.json.tmp"));
  try {
    store.write(VariantBase("new"));
    ADD_FAILURE() << "write succeeded";
  } catch (const std::runtime_error& e) {
    // The error names the temporary file, the one that could not be created, rather than the
    // store.
    EXPECT_NE(std::string(e.what()).find("store.json.tmp"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_text(dir.file("store.json")), before);
}

TEST(DataFolder, OneHolderAtATime) {
  TempFolder dir;
  // Neither `data` nor `nested` exists yet, so taking the folder includes creating it with its
  // parent.
  const std::string folder = dir.file("data/nested");
  {
    DataFolder first(folder);
    try {
      // The second holder is in the same process. A lock that belongs to the process as a whole,
      // as POSIX record locks do, would let it through, so the refusal has to work per holder.
      DataFolder second(folder);
      ADD_FAILURE() << "second lock taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "data folder '" + folder + "' is in use by another link process");
    }
  }
  // Would throw and fail the test if the end of the inner scope had not released the lock.
  DataFolder again(folder);  // released with the first holder
}

TEST(StoreWriter, BurstsCoalesceAndTheStopWritesOnceMore) {
  TempFolder dir;
  StoreFile store(dir.file("store.json"));
  // Atomic because the image function may run on the writer's thread while the test changes or
  // reads the counters. They are declared before the writer, so they outlive the function that
  // refers to them.
  std::atomic<int> images{0};
  std::atomic<int> version{0};
  {
    // With a delay of an hour no timed write can happen during the test, so the one write counted
    // below comes from the stop.
    StoreWriter writer(store, [&] { ++images; return VariantBase(version.load()); }, std::chrono::hours(1));
    writer.start();
    for (int i = 1; i <= 1000; ++i) {
      version = i;
      writer.mark_dirty();
    }
    // The burst is still waiting for its write; the stop writes the latest state.
    EXPECT_EQ(writer.writes(), 0u);
    EXPECT_TRUE(writer.stop_and_write());
    EXPECT_EQ(writer.writes(), 1u);
  }
  // Checked after the writer is destroyed, so it also shows that the destructor takes no further
  // image: 1000 marks led to one.
  EXPECT_EQ(images, 1);
  EXPECT_EQ(store.read()->get_int(), 1000);  // JSON gives the number back unsigned

  // A short delay this time, to see the timed write happen without a stop.
  StoreWriter quick(store, [&] { return VariantBase(version.load()); }, std::chrono::milliseconds(10));
  // Set before the mark, so that the image taken for it is sure to hold 5.
  version = 5;
  quick.mark_dirty();  // noted before start, written after it
  quick.start();
  // The write happens in the background, hence the polling. A single mark must give a single
  // write.
  EXPECT_TRUE(poll_until([&] { return quick.writes() == 1; }));
  EXPECT_EQ(store.read()->get_int(), 5);
}

// A write of the image the file holds already (as read back at start-up, or as last
// written) is left out; any other image is written.
TEST(StoreWriter, AnUnchangedImageIsNotWrittenAgain) {
  TempFolder dir;
  StoreFile store(dir.file("store.json"));
  const VariantBase kept = VariantMap{{"nodes", VariantArray{VariantMap{{"n", 1}, {"v", "x"}}}}};
  store.write(kept);
  // Guards `current`, which the image function may read from the writer's thread while the test
  // replaces it.
  std::mutex mutex;
  // Taken from the file and not from `kept`, whose signed numbers could count as different from
  // the unsigned ones read back.
  VariantBase current = *store.read();  // integers come back unsigned
  StoreWriter writer(store, [&] { std::lock_guard<std::mutex> lock(mutex); return current; }, std::chrono::hours(1));
  // Tells the writer what the file holds already, as a start does after reading the store.
  writer.set_written(*store.read());
  writer.start();
  writer.mark_dirty();
  // True means that the file is up to date, whether or not a write was needed; the counter tells
  // the two apart.
  EXPECT_TRUE(writer.stop_and_write());
  EXPECT_EQ(writer.writes(), 0u);

  // This writer is neither started nor marked dirty, so it shows that the stop compares the images
  // themselves and does not depend on a mark.
  StoreWriter changed(store, [&] { std::lock_guard<std::mutex> lock(mutex); return current; }, std::chrono::hours(1));
  changed.set_written(*store.read());
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Differs from the stored image in one nested value, so a comparison that stopped at the top
    // level would miss it.
    current = VariantMap{{"nodes", VariantArray{VariantMap{{"n", 1}, {"v", "y"}}}}};
  }
  EXPECT_TRUE(changed.stop_and_write());
  EXPECT_EQ(changed.writes(), 1u);
  EXPECT_EQ(store.read()->at("nodes").get_array()[0].at("v"), VariantBase("y"));
  // The image written a moment ago has become the one to compare with, so the counter stays at 1.
  EXPECT_TRUE(changed.stop_and_write());  // the same again
  EXPECT_EQ(changed.writes(), 1u);
}

TEST(AccessServer, StopRightAfterStartEnds) {
  // The stop may come before the server thread listens (a signal during start-up).
  Link link;
  // Repeated because the outcome depends on how far the server thread has come when the stop
  // arrives; one round could miss the bad moment. A stop that got lost would hang the test here.
  for (int i = 0; i < 20; ++i) {
    AccessServer server(link, std::chrono::seconds(1), LinkOptions::kDefaultAccessBodyLimit);
    // Port 0 gives every round a port of its own.
    server.bind("127.0.0.1", 0);
    server.start();
    server.stop();
  }
}

// The tree answer as one text, its pieces joined; nullopt when there is no node at `path`.
std::optional<std::string> tree_text(const Link& link, const NodePath& path) {
  std::string text;
  // The return value says whether the node exists. The callback receives the pieces in order and
  // answers true to ask for more; the limit of 1 MiB is the piece size passed on.
  const bool found = write_tree(link, path, std::size_t(1) << 20, [&](const std::string& piece) {
    text += piece;
    return true;
  });
  if (!found) return std::nullopt;
  return text;
}

// A small tree of every kind of value, string and node the answers show: the tree and
// values answers are compared byte for byte with the text they must keep.
TEST(AccessServer, TreeAndValuesAnswersKeepTheirText) {
  Link link;
  // Builds one node entry in the form of the store image. Value and time are added for mode 2
  // alone, so a mode 1 node such as /e has to show null for both.
  auto node = [](const std::string& path, int mode, VariantBase value, long long ts, VariantArray attributes) {
    VariantMap e{{"path", path},       {"profile", "node"},  {"display_name", "D " + path}, {"value_type", 1},
                 {"serializable", mode}, {"hidden", path == "/a/b"}, {"attributes", std::move(attributes)}};
    if (mode == 2) {
      e["value"] = std::move(value);
      e["ts"] = ts;
    }
    return VariantBase(std::move(e));
  };
  // Values in an image are pairs of a kind letter and the value. The string covers the escapes:
  // quote, backslash, a control character, a two-byte UTF-8 letter, and a byte that is not valid
  // UTF-8 and must come out as the replacement character. The unsigned number is the largest that
  // 64 bits hold.
  const VariantArray attrs{VariantArray{"$s", VariantArray{"s", "q\"\\\x01 \xc3\xa9 \xff"}},
                           VariantArray{"$i", VariantArray{"i", -7}}, VariantArray{"$u", VariantArray{"u", 18446744073709551615ULL}},
                           VariantArray{"$d", VariantArray{"d", 0.1}}, VariantArray{"$b", VariantArray{"b", true}},
                           VariantArray{"$n", VariantArray{"n"}}};
  // The numbers test the formatting: 1e20 must print as 1e+20, and 2.0 must keep its fraction so
  // that it stays a floating-point number. Times are milliseconds since 1970, so 1 prints as
  // 1970-01-01T00:00:00.001Z.
  const VariantBase image = VariantMap{
      {"format", "oru_sdk.store"},
      {"version", 1},
      {"nodes", VariantArray{node("/a", 2, VariantArray{"d", 1e20}, 1700000000123LL, attrs),
                             node("/a/b", 2, VariantArray{"s", "x\ny"}, 1, {}),
                             node("/a/b/c", 2, VariantArray{"m", VariantMap{{"k", VariantArray{"d", 2.0}}}}, 2, {}),
                             node("/a/d", 2, VariantArray{"a", VariantArray{VariantArray{"i", 1}, VariantArray{"b", false}}}, 3, {}),
                             node("/e", 1, {}, 0, {})}}};
  link.import_image(image);
  // The handler does nothing, since the test looks at the action's description and does not invoke
  // it.
  auto action = std::make_shared<Action>(PermissionLevel::Write, [](const std::shared_ptr<IActionResultStream>&, const NodePath&, const VariantBase&, const std::error_code&) {});
  action->add_param(ActionParameter("p", ValueType::Number, 1.5, editor::MinMax{0, 10}));
  // The trailing comma is meant: it adds an empty choice, and the answer must list "a", "b" and
  // "".
  action->add_param(ActionParameter("e", ValueType::Enum, "b").set_enum_values("a,b,"));
  action->add_param(ActionParameter("t", ValueType::String, VariantBase(), editor::TextArea{}));
  action->add_column(ActionColumn("c", ValueType::String));
  // Paths given to the builder are relative to this base, so the action node becomes /e/act.
  NodeBuilder b("/e");
  b.make_node("act", "node").action(action);
  link.responder()->build_nodes(b, nullptr);
  // Building is finished in the background; reading the tree before the link is idle could miss
  // the action node.
  ASSERT_TRUE(link.wait_until_idle());

  EXPECT_EQ(*tree_text(link, NodePath("/")),
            R"js({"path":"/","name":"","profile":"node","display_name":"","type":"null","value":null,"ts":null,"serializable":0,"hidden":false,"attributes":{},"children":["a","e"],"nodes":[{"path":"/a","name":"a","profile":"node","display_name":"D /a","type":"number","value":1e+20,"ts":"2023-11-14T22:13:20.123Z","serializable":2,"hidden":false,"attributes":{"$s":"q\"\\\u0001 é �","$i":-7,"$u":18446744073709551615,"$d":0.1,"$b":true,"$n":null},"children":["b","d"],"nodes":[{"path":"/a/b","name":"b","profile":"node","display_name":"D /a/b","type":"number","value":"x\ny","ts":"1970-01-01T00:00:00.001Z","serializable":2,"hidden":true,"attributes":{},"children":["c"],"nodes":[{"path":"/a/b/c","name":"c","profile":"node","display_name":"D /a/b/c","type":"number","value":{"k":2.0},"ts":"1970-01-01T00:00:00.002Z","serializable":2,"hidden":false,"attributes":{},"children":[],"nodes":[]}]},{"path":"/a/d","name":"d","profile":"node","display_name":"D /a/d","type":"number","value":[1,false],"ts":"1970-01-01T00:00:00.003Z","serializable":2,"hidden":false,"attributes":{},"children":[],"nodes":[]}]},{"path":"/e","name":"e","profile":"node","display_name":"D /e","type":"number","value":null,"ts":null,"serializable":1,"hidden":false,"attributes":{},"children":["act"],"nodes":[{"path":"/e/act","name":"act","profile":"node","display_name":"","type":"null","value":null,"ts":null,"serializable":0,"hidden":false,"attributes":{},"children":[],"action":{"permission":2,"params":[{"name":"p","type":"number","default":1.5,"editor":"min_max","min":0,"max":10},{"name":"e","type":"enum","default":"b","choices":["a","b",""]},{"name":"t","type":"string","default":null,"editor":"text_area"}],"columns":[{"name":"c","type":"string"}]},"nodes":[]}]}]})js");
  // Asked for a subtree, the answer starts at that node but keeps the full paths.
  EXPECT_EQ(*tree_text(link, NodePath("/a/b")),
            R"js({"path":"/a/b","name":"b","profile":"node","display_name":"D /a/b","type":"number","value":"x\ny","ts":"1970-01-01T00:00:00.001Z","serializable":2,"hidden":true,"attributes":{},"children":["c"],"nodes":[{"path":"/a/b/c","name":"c","profile":"node","display_name":"D /a/b/c","type":"number","value":{"k":2.0},"ts":"1970-01-01T00:00:00.002Z","serializable":2,"hidden":false,"attributes":{},"children":[],"nodes":[]}]})js");
  // The same nodes as a flat list, parents before children and without attributes. Nodes that have
  // no value are listed with null.
  EXPECT_EQ(*values_text(link, NodePath("/")),
            R"js({"values":[{"path":"/","value":null,"ts":null},{"path":"/a","value":1e+20,"ts":"2023-11-14T22:13:20.123Z"},{"path":"/a/b","value":"x\ny","ts":"1970-01-01T00:00:00.001Z"},{"path":"/a/b/c","value":{"k":2.0},"ts":"1970-01-01T00:00:00.002Z"},{"path":"/a/d","value":[1,false],"ts":"1970-01-01T00:00:00.003Z"},{"path":"/e","value":null,"ts":null},{"path":"/e/act","value":null,"ts":null}]})js");
  EXPECT_FALSE(tree_text(link, NodePath("/no")));
  EXPECT_FALSE(values_text(link, NodePath("/no")));
}

// A tree larger than a piece, with many top nodes and actions of shared parameter
// shapes: the answer sent over HTTP in pieces is the text of the tree read at once.
TEST(AccessServer, TreeAnswerInPiecesIsTheTreeText) {
  // Five top nodes with 300 children each, and an edit action below every child, make 3005 nodes
  // besides the root.
  Link link;
  auto handler = [](const std::shared_ptr<IActionResultStream>&, const NodePath&, const VariantBase&, const std::error_code&) {};
  for (int t = 0; t < 5; ++t) {
    NodeBuilder b("/");
    b.make_node("t" + std::to_string(t), "node").display_name("top").config("$n", t);
    for (int k = 0; k < 300; ++k) {
      const std::string kid = "t" + std::to_string(t) + "/k" + std::to_string(k);
      b.make_node(kid, "node").value(k).config("$$$isit", "point").config("$offset", k);
      Action edit(PermissionLevel::Write, handler);
      // The default alternates between two of the three choices, so actions share the shape of
      // their parameters but differ in their values.
      edit.add_param(ActionParameter("dataType", ValueType::Enum, k % 2 ? "INT16" : "UINT16").set_enum_values("INT16,UINT16,FLOAT32"));
      edit.add_param(ActionParameter("offset", ValueType::Number, k, editor::MinMax{0, 65535}));
      b.make_node(kid + "/edit", "node").action(std::move(edit));
    }
    link.responder()->build_nodes(b, nullptr);
  }
  ASSERT_TRUE(link.wait_until_idle());
  const std::string whole = *tree_text(link, NodePath("/"));
  // Makes sure that the tree really is larger than one piece; if it shrank, the comparison below
  // would no longer test the joining.
  ASSERT_GT(whole.size(), std::size_t(512) << 10);  // a few pieces

  AccessServer server(link, std::chrono::seconds(1), LinkOptions::kDefaultAccessBodyLimit);
  server.bind("127.0.0.1", 0);
  // The system picks the port at the bind, so it is known before the server starts.
  ASSERT_NE(server.bound_port(), 0);
  // Set between bind and start, so the server knows the token before its first request. Reading a
  // tree needs no more than the read level.
  server.set_tokens(AccessTokens({{"tok", PermissionLevel::Read}}));
  server.start();
  Access access(server.bound_port(), "tok");
  const Reply all = access.get("/api/tree/");
  EXPECT_EQ(all.status, 200);
  // EXPECT_TRUE with the two sizes is used because EXPECT_EQ would print both texts, each over
  // half a megabyte, on a mismatch.
  EXPECT_TRUE(all.body == whole) << "answer of " << all.body.size() << " bytes, tree text of " << whole.size();
  const Reply one = access.get("/api/tree/t3");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, *tree_text(link, NodePath("/t3")));
  // The top nodes are t0 to t4, so t9 does not exist.
  EXPECT_EQ(access.get("/api/tree/t9").status, 404);
  server.stop();

  // A reader that takes no more pieces gets no more.
  for (const char* path : {"/", "/t1"}) {
    int pieces = 0;
    // The callback accepts the first piece and declines at the second, after which it must not be
    // called again. The result is still true, since it reports that the node was found and not
    // that the whole tree was delivered. Even /t1 fills far more than two pieces of 4096 bytes.
    EXPECT_TRUE(write_tree(link, NodePath(path), 4096, [&](const std::string&) { return ++pieces < 2; }));
    EXPECT_EQ(pieces, 2) << path;
  }
}

}  // namespace
}  // namespace shell_test
