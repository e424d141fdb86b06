// The package manifest, the package format (pack, read, unpack) and the pack tool.
#include "install_support.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <sys/resource.h>

using namespace testing_support;

namespace {

// The fixed text of a missing or unreadable manifest.
const std::string kNoManifest = update::error_text(update::Error{update::ErrorKind::ManifestMissing, {}, {}});

// One manifest text and what parsing it must give: an empty error means the text must be accepted,
// and then it is checked against the fields of the "whole" case, so any accepted case must carry
// exactly those values.
struct ManifestCase {
  const char* name;
  std::string text;
  std::optional<std::string> error;  // the error text; none: accepted
};

// Each case goes through parse_manifest alone; rejected cases must match the whole error text, not
// a prefix. The last case shows that a long id is cut in the message: 300 'i' come back as the
// first 200 followed by an ellipsis character.
TEST(Manifest, ReadsTheFourPropertiesAndRefusesTheRest) {
  const ManifestCase cases[] = {
      {"whole", R"({"id":"a.b","version":"1.2.3-beta.1+x","channel":"stable","main":"app","extra":1})", std::nullopt},
      {"not json", "{", kNoManifest},
      {"not an object", "[]", kNoManifest},
      {"empty", "", kNoManifest},
      {"no id", R"({"version":"1.0.0","channel":"c","main":"m"})",
       "This application is missing a required property in its package manifest: id"},
      {"version a number", R"({"id":"a","version":1,"channel":"c","main":"m"})",
       "This application is missing a required property in its package manifest: version"},
      {"empty channel", R"({"id":"a","version":"1.0.0","channel":"","main":"m"})",
       "This application is missing a required property in its package manifest: channel"},
      {"no main", R"({"id":"a","version":"1.0.0","channel":"c"})",
       "This application is missing a required property in its package manifest: main"},
      {"id with a slash", R"({"id":"../x","version":"1.0.0","channel":"c","main":"m"})",
       "Generic error: the package id is not a plain name: ../x"},
      {"main in a folder", R"({"id":"a","version":"1.0.0","channel":"c","main":"bin/m"})",
       "Generic error: the main program is not a plain file name: bin/m"},
      {"channel with a slash", R"({"id":"a","version":"1.0.0","channel":"x/y","main":"m"})",
       "Generic error: the channel is not a plain name: x/y"},
      {"id longer than a file name can be",
       R"({"id":")" + std::string(300, 'i') + R"(","version":"1.0.0","channel":"c","main":"m"})",
       "Generic error: the package id is not a plain name: " + std::string(200, 'i') + "\u2026"},
  };
  // SCOPED_TRACE adds the case name to every failure reported inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pkg::parse_manifest(c.text);
    if (!c.error) {
      ASSERT_TRUE(m) << update::error_text(m.error());
      EXPECT_EQ(m->id, "a.b");
      EXPECT_EQ(m->version_text, "1.2.3-beta.1+x");
      // "1.2.3-beta.1+x" still has minor 2: the pre-release and build parts follow the three
      // numbers and do not change them.
      EXPECT_EQ(m->version.minor, 2u);
      EXPECT_EQ(m->channel, "stable");
      EXPECT_EQ(m->main_program, "app");
    } else {
      ASSERT_FALSE(m);
      // Exact equality, so a change to the wording of these messages must be made in the table
      // too.
      EXPECT_EQ(update::error_text(m.error()), *c.error);
    }
  }
  // A bad version text is the version parser's error.
  auto bad = pkg::parse_manifest(R"({"id":"a","version":"1.x","channel":"c","main":"m"})");
  // Unlike "version a number", which is reported as a missing property, a string that fails to
  // parse gives the Semver kind, with the parser's own text after its prefix.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, update::ErrorKind::Semver);
  EXPECT_TRUE(update::error_text(bad.error()).starts_with("Semver parse error: "));
}

// The package comes from make_app_dir, so this checks each kind of entry it makes: contents, an
// executable, a 0640 nested file, a relative symlink and an empty folder, plus the manifest read
// straight from the archive.
TEST(Package, UnpacksWhatWasPackedWithModesAndSymlinks) {
  TempDir t;
  const fs::path package = make_package("1.0.0", t.path / "p.zip");
  auto m = pkg::read_package(package);
  ASSERT_TRUE(m) << update::error_text(m.error());
  EXPECT_EQ(m->id, kId);
  EXPECT_EQ(m->version_text, "1.0.0");

  const fs::path out = t.path / "out";
  auto r = pkg::unpack_package(package, out);
  ASSERT_TRUE(r) << update::error_text(r.error());
  EXPECT_EQ(read_file(out / "data.txt"), "1.0.0");
  EXPECT_EQ(read_file(out / "app"), read_file(TEST_APP));
  // Masking with perms::all compares only the nine read, write and execute bits.
  EXPECT_EQ(fs::status(out / "app").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(out / "lib/sub/file.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  ASSERT_TRUE(fs::is_symlink(out / "lib/link"));
  // The link keeps its relative target text as it was packed; it is not turned into an absolute
  // path.
  EXPECT_EQ(fs::read_symlink(out / "lib/link"), "sub/file.txt");
  // Reading through the link reaches lib/sub/file.txt, whose content make_app_dir set to "nested "
  // plus the version.
  EXPECT_EQ(read_file(out / "lib/link"), "nested 1.0.0");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  // The unpacked folder holds the package's manifest.json, which parses to the same version.
  EXPECT_EQ(pkg::parse_manifest(read_file(out / "manifest.json"))->version_text, "1.0.0");

  // The target folder must be new: nothing of an existing one is touched.
  auto again = pkg::unpack_package(package, out);
  // A second unpack into the existing folder must fail with the Io kind, and the earlier data.txt
  // must still read "1.0.0".
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, update::ErrorKind::Io);
  EXPECT_EQ(read_file(out / "data.txt"), "1.0.0");
}

// The manifest given to write_package wins over a manifest.json already in the input folder: the
// package reads back as kId, not "other". A main program that is not in the input folder makes
// writing fail, and no output file may be left.
TEST(Package, WritingReplacesTheInputsManifestAndNeedsTheMainProgram) {
  TempDir t;
  make_app_dir(t.path / "in", "1.0.0");
  write_file(t.path / "in" / "manifest.json", R"({"id":"other"})");
  ASSERT_TRUE(pkg::write_package(t.path / "in", manifest("1.0.0"), t.path / "p.zip"));
  EXPECT_EQ(pkg::read_package(t.path / "p.zip")->id, kId);

  update::Manifest no_main = manifest("1.0.0");
  no_main.main_program = "missing";
  auto r = pkg::write_package(t.path / "in", no_main, t.path / "q.zip");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(t.path / "q.zip"));
}

// An archive that must be refused, with the error kind and text that unpacking must give.
struct BadPackage {
  const char* name;
  std::vector<RawEntry> entries;
  update::ErrorKind kind;
  // Matched with find, so an empty text matches any message, as in the two manifest cases.
  const char* text;      // part of the error text
  // False: read_package must accept the archive, and only unpack_package refuses it.
  bool on_read = false;  // refused by reading already, not only by unpacking
};

// Packages refused before anything is written, and those refused while unpacking:
// in both cases no folder is left and nothing lands outside it.
TEST(Package, RefusesUnsafeOrIncompletePackagesAndLeavesNothing) {
  // manifest_entry and app make a minimal valid package; each case adds, drops or changes one
  // entry.
  const std::string good = manifest_json("1.0.0");
  const RawEntry manifest_entry{"manifest.json", good};
  const RawEntry app{"app", "#!/bin/sh\n", S_IFREG | 0755};
  // A symlink entry stores its target as its data, with S_IFLNK in the mode.
  const auto link = [](const char* name, const char* target) { return RawEntry{name, target, S_IFLNK | 0777}; };
  // The symlink cases require that no link target go through another link, even when the text
  // alone would stay inside. For example, b's target "a/.." names the package folder if a were a
  // plain folder, but a is a link to ".", so b is refused by name. "comes later" shows the check
  // cannot rely on archive order, and "duplicate entry" gives d/x as a file and as a folder, so
  // the folder path passes through the file.
  const std::vector<BadPackage> cases = {
      {"parent path", {manifest_entry, app, {"../evil", "x"}}, update::ErrorKind::Zip, "leaves the package folder",
       true},
      {"inner parent path", {manifest_entry, app, {"a/../../evil", "x"}}, update::ErrorKind::Zip, "leaves", true},
      {"absolute path", {manifest_entry, app, {"/tmp/evil", "x"}}, update::ErrorKind::Zip, "absolute", true},
      {"device", {manifest_entry, app, {"dev", "", S_IFCHR | 0644}}, update::ErrorKind::Zip, "neither", true},
      {"no manifest", {app}, update::ErrorKind::ManifestMissing, "", true},
      {"bad manifest", {{"manifest.json", "{"}, app}, update::ErrorKind::ManifestMissing, "", true},
      {"no main program", {manifest_entry}, update::ErrorKind::Generic, "no main program app", true},
      {"main program not executable", {manifest_entry, {"app", "#!/bin/sh\n", S_IFREG | 0644}},
       update::ErrorKind::Generic, "Generic error: the package's main program app is not executable", true},
      {"main program executable by others only", {manifest_entry, {"app", "#!/bin/sh\n", S_IFREG | 0655}},
       update::ErrorKind::Generic, "is not executable", true},
      {"main program without a unix mode", {manifest_entry, {"app", "#!/bin/sh\n", 0}}, update::ErrorKind::Generic,
       "is not executable", true},
      {"symlink chain through links",
       {manifest_entry, app, link("a", "."), link("b", "a/.."), link("c", "b/.."), link("passwd", "c/etc/passwd")},
       update::ErrorKind::Zip, "symlink \"b\" points through another symlink, \"a\""},
      {"the link passed through comes later", {manifest_entry, app, link("d/b", "../a/.."), link("a", "sub")},
       update::ErrorKind::Zip, "symlink \"d/b\" points through another symlink, \"a\""},
      {"through a link to a real folder", {manifest_entry, app, {"sub/", "", S_IFDIR | 0755}, link("l", "sub"),
                                           link("m", "l/../app")},
       update::ErrorKind::Zip, "points through another symlink, \"l\""},
      {"symlink outside", {manifest_entry, app, {"lib/l", "../../x", S_IFLNK | 0777}}, update::ErrorKind::Zip,
       "points outside"},
      {"absolute symlink", {manifest_entry, app, {"l", "/etc", S_IFLNK | 0777}}, update::ErrorKind::Zip,
       "points outside"},
      {"through a symlink", {manifest_entry, app, {"l", ".", S_IFLNK | 0777}, {"l/x", "data"}},
       update::ErrorKind::Zip, "passes through a symlink"},
      {"duplicate entry", {manifest_entry, app, {"d/x", "1"}, {"d/x/", "", S_IFDIR | 0755}}, update::ErrorKind::Zip,
       "passes through"},
  };
  // Each case gets its own folder, so what one case leaves cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    make_zip(t.path / "p.zip", c.entries);
    auto read = pkg::read_package(t.path / "p.zip");
    // Read must fail just for the on_read cases; the symlink cases must open and list without
    // error.
    EXPECT_EQ(read.has_value(), !c.on_read);
    if (!read) {
      EXPECT_NE(update::error_text(read.error()).find(c.text), std::string::npos);
    }
    auto r = pkg::unpack_package(t.path / "p.zip", t.path / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << update::error_text(r.error());
    EXPECT_NE(update::error_text(r.error()).find(c.text), std::string::npos) << update::error_text(r.error());
    // "../evil" and "../../x" from out or out/lib would land at t.path/evil and t.path/x, so
    // neither may exist; no out folder may be left even when the refusal comes after unpacking has
    // begun.
    EXPECT_FALSE(fs::exists(t.path / "out"));
    EXPECT_FALSE(fs::exists(t.path / "evil"));
    EXPECT_FALSE(fs::exists(t.path / "x"));
  }
}

// Nobody but the owner may write what is installed, whatever the archive says; links
// through real folders, and links to links, work as before.
TEST(Package, UnpackDropsWriteBitsOfOthersAndKeepsOrdinaryLinks) {
  // The archive asks for wide and special modes; each expected mode below equals the archived mode
  // ANDed with 0755. For example 04777 gives 0755, 0620 gives 0600 and 01777 gives 0755.
  TempDir t;
  const auto link = [](const char* name, const char* target) { return RawEntry{name, target, S_IFLNK | 0777}; };
  make_zip(t.path / "p.zip", {{"manifest.json", manifest_json("1.0.0")},
                              {"app", "#!/bin/sh\n", S_IFREG | 04777},
                              {"open.txt", "o", S_IFREG | 0666},
                              {"group.txt", "g", S_IFREG | 0620},
                              {"tmp/", "", S_IFDIR | 01777},
                              {"shared/", "", S_IFDIR | 02775},
                              {"shared/deep/", "", S_IFDIR | 0777},
                              {"shared/deep/f", "f", S_IFREG | 0664},
                              link("to-file", "shared/deep/f"),
                              link("to-link", "to-file"),
                              link("shared/deep/up", "../../open.txt"),
                              link("shared/to-folder", "deep"),
                              link("shared/through-folder", "deep/../deep/f")});
  const fs::path out = t.path / "out";
  auto r = pkg::unpack_package(t.path / "p.zip", out);
  ASSERT_TRUE(r) << update::error_text(r.error());
  const std::pair<const char*, unsigned> modes[] = {{"app", 0755},    {"open.txt", 0644},    {"group.txt", 0600},
                                                    {"tmp", 0755},    {"shared", 0755},      {"shared/deep", 0755},
                                                    {"shared/deep/f", 0644}};
  for (const auto& [name, mode] : modes) {
    struct stat st{};
    // The 07777 mask keeps the setuid, setgid and sticky bits, so the check also shows that they
    // are dropped.
    ASSERT_EQ(::lstat((out / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  // to-link points at to-file, which points at shared/deep/f: a link to a link works.
  EXPECT_EQ(read_file(out / "to-link"), "f");
  EXPECT_EQ(read_file(out / "shared/deep/up"), "o");
  // shared/to-folder targets the real folder deep, so a path below the link resolves.
  EXPECT_EQ(read_file(out / "shared/to-folder/f"), "f");
  // "deep/../deep/f" steps back through a real folder, not a link, so it is accepted, unlike the
  // symlink cases of the previous test.
  EXPECT_EQ(read_file(out / "shared/through-folder"), "f");
}

// A file whose mode keeps even its owner from reading it is installed with that mode by
// an owner who is not root (root reads whatever the mode says, so another user runs the
// install command here).
TEST(Package, FilesTheOwnerMayNotReadAreInstalledWithTheirModes) {
  // Only root can switch to uid 65534, and as root the test itself can read the files whatever
  // their modes.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "an install by another user needs root and setpriv: skipped";
  TempDir t;
  // Opened so that uid 65534 can reach the archive and the home folder inside the temporary
  // folder.
  fs::permissions(t.path, static_cast<fs::perms>(0755));
  make_zip(t.path / "p.zip", {{"manifest.json", manifest_json("1.0.0")},
                              {"app", "#!/bin/sh\n", S_IFREG | 0755},
                              {"write-only", "w", S_IFREG | 0200},
                              {"lib/run-only", "x", S_IFREG | 0100},
                              {"lib/read-only", "r", S_IFREG | 0400}});
  fs::permissions(t.path / "p.zip", static_cast<fs::perms>(0644));
  fs::create_directories(t.path / "home");
  // The installer running as 65534 must be able to create the installation folder under home.
  ASSERT_EQ(::chown((t.path / "home").c_str(), 65534, 65534), 0);
  const fs::path root = t.path / "home" / "root";
  // --clear-groups drops root's supplementary groups, so the install runs with only uid and gid
  // 65534.
  const int status = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QUVEX_INSTALL,
                                              (t.path / "p.zip").string(), "--root", root.string()});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Modes that forbid the owner from reading (0200, 0100) must still be set exactly as archived.
  const std::pair<const char*, unsigned> modes[] = {{"write-only", 0200}, {"lib/run-only", 0100}, {"lib/read-only", 0400}};
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode_of(root / "current" / name), mode) << name;
  // This read works only because the test runs as root, whatever the 0200 mode says.
  EXPECT_EQ(read_file(root / "current" / "write-only"), "w");
}

TEST(Package, ChecksTheArchiveAndEveryEntrysChecksum) {
  TempDir t;
  const std::string payload(4096, 'P');
  // The payload is stored uncompressed, so its 4096 'P' bytes appear as they are in the archive.
  make_zip(t.path / "p.zip", {{"manifest.json", manifest_json("1.0.0")}, {"app", "#!/bin/sh\n", S_IFREG | 0755},
                              {"payload", payload, S_IFREG | 0644, true}});
  std::string bytes = read_file(t.path / "p.zip");

  // One changed byte of stored data: the archive reads, the unpack finds the CRC wrong.
  std::string flipped = bytes;
  // find locates the first run of the payload, the stored data, and one byte inside it is changed.
  flipped[flipped.find(payload) + 100] = 'Q';
  write_file(t.path / "crc.zip", flipped);
  // Opening and reading the archive must not catch this; only unpacking checks the entry's CRC,
  // and it names the entry.
  ASSERT_TRUE(pkg::read_package(t.path / "crc.zip"));
  auto r = pkg::unpack_package(t.path / "crc.zip", t.path / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(update::error_text(r.error()), "Zip error: payload: CRC error");
  EXPECT_FALSE(fs::exists(t.path / "out"));

  // A cut archive does not open; a missing one is the file-missing error.
  write_file(t.path / "cut.zip", bytes.substr(0, bytes.size() - 30));
  auto cut = pkg::read_package(t.path / "cut.zip");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(update::error_text(cut.error()).starts_with("Zip error: cut.zip: ")) << update::error_text(cut.error());
  auto missing = pkg::read_package(t.path / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(update::error_text(missing.error()), "File does not exist: " + (t.path / "none.zip").string());
}

// The input asks for 0666, 01777 and 0777; the pack tool must record Unix modes without them.
TEST(PackTool, RecordsNoWriteBitsOfOthersAndNeedsAnExecutableMainProgram) {
  TempDir t;
  const fs::path in = t.path / "in";
  make_app_dir(in, "1.0.0");
  write_file(in / "open.txt", "o", 0666);
  fs::create_directories(in / "tmp");
  fs::permissions(in / "tmp", static_cast<fs::perms>(01777));
  fs::permissions(in / "app", static_cast<fs::perms>(0777));
  ASSERT_EQ(run(QUVEX_PACK, {"--input", in.string(), "--id", kId, "--version", "1.0.0", "--channel", "stable",
                             "--main", "app", "--output", (t.path / "p.zip").string()}),
            0);
  int code = 0;
  zip_t* z = zip_open((t.path / "p.zip").c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(z, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The mode sits in the upper 16 bits of the external attributes; 07022 selects the setuid,
    // setgid and sticky bits and the group and other write bits, all of which must be clear.
    EXPECT_EQ((attributes >> 16) & 07022, 0u) << zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
  }
  zip_discard(z);
  ASSERT_TRUE(pkg::unpack_package(t.path / "p.zip", t.path / "out"));
  // Here permissions() is not masked, so 0755 also shows that no special bit survived.
  EXPECT_EQ(fs::status(t.path / "out" / "app").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(t.path / "out" / "tmp").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(t.path / "out" / "open.txt").permissions(), static_cast<fs::perms>(0644));

  // A main program without its execute bit would make a package nothing installs.
  fs::permissions(in / "app", static_cast<fs::perms>(0644));
  auto r = pkg::write_package(in, manifest("1.0.0"), t.path / "q.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(update::error_text(r.error()), "Generic error: the main program app is not executable in " + in.string());
  EXPECT_FALSE(fs::exists(t.path / "q.zip"));
}

TEST(PackTool, MakesThePackageAndKeepsOneFeedEntryPerRelease) {
  TempDir t;
  make_app_dir(t.path / "in", "1.0.0");
  const fs::path feed = t.path / "releases.stable.json";
  const auto pack = [&](const std::string& version, const std::string& file) {
    return run(QUVEX_PACK, {"--input", (t.path / "in").string(), "--id", kId, "--version", version, "--channel",
                            "stable", "--main", "app", "--output", (t.path / file).string(), "--feed", feed.string()});
  };
  ASSERT_EQ(pack("1.0.0", "a-1.0.0-full.zip"), 0);
  ASSERT_EQ(pack("1.1.0", "a-1.1.0-full.zip"), 0);
  write_file(t.path / "in" / "data.txt", "changed");
  // data.txt changed, so the second 1.1.0 package differs; its Size and checksums must be those of
  // the new file.
  ASSERT_EQ(pack("1.1.0", "a-1.1.0-full.zip"), 0);  // the same release again: replaced

  const auto doc = nlohmann::json::parse(read_file(feed));
  ASSERT_EQ(doc["Assets"].size(), 2u);
  const auto& entry = doc["Assets"][1];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"FileName", "NotesHtml", "NotesMarkdown", "PackageId", "SHA1", "SHA256",
                                            "Size", "Type", "Version"}));
  EXPECT_EQ(entry["PackageId"], kId);
  EXPECT_EQ(entry["Version"], "1.1.0");
  EXPECT_EQ(entry["Type"], "Full");
  EXPECT_EQ(entry["FileName"], "a-1.1.0-full.zip");
  EXPECT_EQ(entry["Size"], fs::file_size(t.path / "a-1.1.0-full.zip"));

  // The checksums are those of the file as it now is, computed by other tools.
  const auto digest = [&](const char* tool) {
    const std::string cmd = std::string(tool) + " " + (t.path / "a-1.1.0-full.zip").string();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, p);
    ::pclose(p);
    return std::string(buffer, n).substr(0, std::string(buffer, n).find(' '));
  };
  EXPECT_EQ(entry["SHA256"], digest("sha256sum"));
  EXPECT_EQ(entry["SHA1"], digest("sha1sum"));

  // Bad arguments are refused with a usage line; nothing is written.
  EXPECT_EQ(WEXITSTATUS(run(QUVEX_PACK, {"--input", "x"})), 2);
  EXPECT_EQ(WEXITSTATUS(pack("not-a-version", "b.zip")), 1);
  EXPECT_FALSE(fs::exists(t.path / "b.zip"));
}

TEST(PackTool, WritesTheFeedThroughANewFileOfItsOwn) {
  TempDir t;
  make_app_dir(t.path / "in", "1.0.0");
  const fs::path feed = t.path / "releases.stable.json";
  const fs::path package = t.path / "a-1.0.0-full.zip";
  // What another user of a shared folder may have planted where a fixed name would go.
  write_file(t.path / "victim", "keep");
  // A symlink sits at the feed's name plus ".tmp", pointing at the file "victim".
  fs::create_symlink(t.path / "victim", feed.string() + ".tmp");
  // umask can only be read by setting it, so 022 is set and the old mask put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  ASSERT_EQ(run(QUVEX_PACK, {"--input", (t.path / "in").string(), "--id", kId, "--version", "1.0.0", "--channel",
                             "stable", "--main", "app", "--output", package.string(), "--feed", feed.string()}),
            0);
  // The file behind the planted link is untouched, and the link itself is still there.
  EXPECT_EQ(read_file(t.path / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(feed.string() + ".tmp"));
  ASSERT_FALSE(fs::is_symlink(feed));
  EXPECT_EQ(nlohmann::json::parse(read_file(feed))["Assets"].size(), 1u);
  // The feed follows the umask like any new file: with a mask of 022 that is 0644.
  EXPECT_EQ(mode_of(feed), 0666 & ~mask);  // served as before, not private
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(t.path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The expected listing holds no temporary file beside the feed.
  const std::vector<std::string> expected{"a-1.0.0-full.zip", "in", "releases.stable.json",
                                          "releases.stable.json.tmp", "victim"};
  EXPECT_EQ(names(), expected);

  // A write that fails (here the file size limit) leaves the feed as it was and no file beside it.
  const std::string before = read_file(feed);
  // The file size limit is set in a child so that it does not bind the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A 64-byte limit makes writing the new feed fail; ignoring SIGXFSZ turns the signal, which
    // would kill the child, into an EFBIG error (27).
    const rlimit small{64, 64};
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto added = pkg::add_to_feed(feed, package, manifest("1.1.0"));
    // The child reports by exit status: 0 only if add_to_feed failed with exactly this message.
    const bool refused = !added && update::error_text(added.error()) ==
                                       "IO error: " + feed.string() + ": File too large (os error 27)";
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // After the failed write the feed keeps its old bytes, and the listing still matches the one
  // taken before.
  EXPECT_EQ(read_file(feed), before);
  EXPECT_EQ(names(), expected);
}

}  // namespace
