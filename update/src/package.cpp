// Full release packages: one zip archive holding manifest.json and the version's
// files, folders and symlinks, with their unix modes in the entries' external
// attributes. Reading checks the archive's consistency and every entry's name and
// type before anything is written; unpacking checks every entry's CRC.
#include "error.hpp"
#include "layout.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update::pkg {

namespace {

// The largest manifest or symlink target read into memory.
constexpr zip_uint64_t kManifestLimit = 1 << 20;
constexpr zip_uint64_t kLinkLimit = 4096;
// How many fsyncs of an unpacked version run at once: each mostly waits for the disk,
// and a file system without a journal writes every file's inode and folder apart.
constexpr std::size_t kSyncThreads = 128;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class EntryType { File, Dir, Symlink };

struct Entry {
  zip_uint64_t index = 0;
  std::string name;                     // as stored (a folder's without its final "/")
  std::string shown;                    // the start of the name, for error texts
  std::vector<std::string> components;  // name split at "/"
  EntryType type = EntryType::File;
  mode_t mode = 0;                      // permission bits only
  zip_uint64_t size = 0;
};

std::string hex(const unsigned char* data, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// An open package, read through a buffer of its own: libzip seeks to every entry's
// header, and with a buffer of a few KiB each of them would cost a read of the file.
struct Archive {
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer;  // declared first: it outlives the archive that reads through it
  ZipPtr zip;
  zip_t* get() const { return zip.get(); }
};

std::expected<Archive, Error> open_archive(const fs::path& package) {
  struct stat st{};
  if (::stat(package.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(Error{ErrorKind::FileMissing, package.string(), {}});
    return std::unexpected(io_error(package.string(), errno));
  }
  const auto refused = [&](zip_error_t& ze) {
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(zip_error(package.filename().string() + ": " + text));
  };
  zip_error_t ze;
  zip_error_init(&ze);
  Archive archive;
  archive.buffer = std::make_unique_for_overwrite<char[]>(Archive::kBufferSize);
  std::FILE* file = std::fopen(package.c_str(), "rbe");
  if (!file) {
    zip_error_set(&ze, ZIP_ER_OPEN, errno);
    return refused(ze);
  }
  std::setvbuf(file, archive.buffer.get(), _IOFBF, Archive::kBufferSize);
  // The source owns the file from here on, and the archive owns the source.
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &ze);
  if (!source) {
    std::fclose(file);
    return refused(ze);
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (!z) {
    zip_source_free(source);
    return refused(ze);
  }
  zip_error_fini(&ze);
  archive.zip.reset(z);
  return archive;
}

// One entry's name, type and mode, refused when it could land outside the folder it
// is unpacked into or is not a file, folder or symlink.
std::expected<Entry, Error> read_entry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return std::unexpected(zip_error(zip_strerror(z)));
  Entry e;
  e.index = index;
  e.name = st.name;
  e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;

  bool slash = !e.name.empty() && e.name.back() == '/';
  if (slash) e.name.pop_back();
  e.shown = excerpt(e.name);
  const auto refuse = [&](const char* why) {
    return std::unexpected(zip_error("entry \"" + excerpt(st.name) + "\" " + why));
  };
  if (e.name.empty() || e.name.front() == '/') return refuse("has an absolute or empty path");
  for (std::size_t start = 0;;) {
    const std::size_t end = e.name.find('/', start);
    std::string part = e.name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return refuse("leaves the package folder");
    e.components.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0)
    return std::unexpected(zip_error(zip_strerror(z)));
  const auto unix_mode = static_cast<mode_t>(opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0);
  switch (unix_mode & S_IFMT) {
    case 0: e.type = slash ? EntryType::Dir : EntryType::File; break;
    case S_IFDIR: e.type = EntryType::Dir; break;
    case S_IFREG: e.type = slash ? EntryType::Dir : EntryType::File; break;
    case S_IFLNK: e.type = EntryType::Symlink; break;
    default: return refuse("is neither a file, a folder nor a symlink");
  }
  if (e.type == EntryType::Symlink && slash) return refuse("is a symlink with a folder's name");
  // Permission bits only: a package never makes set-user-id or set-group-id files.
  e.mode = unix_mode & 0777;
  if (e.mode == 0) e.mode = e.type == EntryType::Dir ? 0755 : 0644;
  // Folders stay writable for their owner, so that an old version can be removed.
  if (e.type == EntryType::Dir) e.mode |= 0700;
  // Nobody but the owner may change installed files or put files into their folders.
  e.mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  return e;
}

std::expected<std::vector<Entry>, Error> read_entries(zip_t* z) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto e = read_entry(z, static_cast<zip_uint64_t>(i));
    if (!e) return std::unexpected(e.error());
    entries.push_back(std::move(*e));
  }
  return entries;
}

// The whole data of a small entry; CRC checked by the reader at its end.
std::expected<std::string, Error> read_small(zip_t* z, const Entry& e, zip_uint64_t limit) {
  if (e.size > limit) return std::unexpected(zip_error("entry \"" + e.shown + "\" is too large"));
  ZipFilePtr f(zip_fopen_index(z, e.index, 0));
  if (!f) return std::unexpected(zip_error(e.shown + ": " + zip_strerror(z)));
  std::string data(static_cast<std::size_t>(e.size), '\0');
  std::size_t got = 0;
  for (;;) {
    char extra = 0;
    char* at = got < data.size() ? data.data() + got : &extra;
    const zip_int64_t n = zip_fread(f.get(), at, got < data.size() ? data.size() - got : 1);
    if (n < 0) return std::unexpected(zip_error(e.shown + ": " + zip_file_strerror(f.get())));
    if (n == 0) break;
    if (got >= data.size()) return std::unexpected(zip_error("entry \"" + e.shown + "\" is longer than recorded"));
    got += static_cast<std::size_t>(n);
  }
  if (got != data.size()) return std::unexpected(zip_error("entry \"" + e.shown + "\" is shorter than recorded"));
  return data;
}

const Entry* find_top(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries)
    if (e.components.size() == 1 && e.name == name) return &e;
  return nullptr;
}

std::expected<Manifest, Error> manifest_of(zip_t* z, const std::vector<Entry>& entries) {
  const Entry* m = find_top(entries, kManifestName);
  if (!m || m->type != EntryType::File) return std::unexpected(Error{ErrorKind::ManifestMissing, {}, {}});
  auto text = read_small(z, *m, kManifestLimit);
  if (!text) return std::unexpected(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return manifest;
  const Entry* main = find_top(entries, manifest->main_program);
  if (!main || main->type != EntryType::File)
    return std::unexpected(generic_error("the package holds no main program " + excerpt(manifest->main_program)));
  // Installed, it could not be started: an archive written without unix modes, or
  // from a file that lost its execute bit.
  if (!(main->mode & S_IXUSR))
    return std::unexpected(
        generic_error("the package's main program " + excerpt(manifest->main_program) + " is not executable"));
  return manifest;
}

// The symlinks of a package, by name, to judge other links' targets by.
using LinkNames = std::unordered_set<std::string>;

// Whether a symlink target, read from the link's own folder, stays inside the version
// and passes through no other link of the package: a link only through real folders
// can be judged by its text, while one through another link (`b -> a/..` with
// `a -> .`) could lead anywhere. The last part of the target may be a link: that
// link is judged on its own. Gives the link passed through, or "" when the target
// climbs out.
std::expected<void, std::string> judge_target(const Entry& link, std::string_view target, const LinkNames& links) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return std::unexpected(std::string());
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= target.size();) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // The folders from the version folder to where the target points so far.
  std::vector<std::string_view> at(link.components.begin(), link.components.end() - 1);
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (at.empty()) return std::unexpected(std::string());
      at.pop_back();
      continue;
    }
    at.push_back(parts[i]);
    if (i + 1 == parts.size()) break;
    path.clear();
    for (const std::string_view p : at) {
      if (!path.empty()) path += '/';
      path += p;
    }
    if (links.contains(path)) return std::unexpected(path);
  }
  return {};
}

// Opens (making them when `create`) the folders `parts` below `root`, refusing to
// pass through a symlink or a file.
std::expected<Fd, Error> open_folders(int root, const std::vector<std::string>& parts, std::size_t count,
                                      bool create, const std::string& entry) {
  Fd cur(::dup(root));
  if (cur.fd < 0) return std::unexpected(io_error(errno));
  for (std::size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(cur.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(io_error("creating " + entry, errno));
    Fd next(::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(zip_error("entry \"" + entry + "\" passes through a symlink or a file"));
      return std::unexpected(io_error("opening " + entry, errno));
    }
    cur = std::move(next);
  }
  return cur;
}

std::expected<void, Error> write_file(zip_t* z, const Entry& e, int parent, std::vector<char>& buffer) {
  const std::string& leaf = e.components.back();
  Fd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(io_error("creating " + e.shown, errno));
  ZipFilePtr in(zip_fopen_index(z, e.index, 0));
  if (!in) return std::unexpected(zip_error(e.shown + ": " + zip_strerror(z)));
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(zip_error(e.shown + ": " + zip_file_strerror(in.get())));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error("writing " + e.shown, errno));
      }
      done += w;
    }
  }
  if (total != e.size) return std::unexpected(zip_error("entry \"" + e.shown + "\" does not have its recorded size"));
  // Its mode comes with its fsync, once everything is unpacked.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(io_error("writing " + e.shown, errno));
  return {};
}

// Something the unpack made, to be made durable: a file or a folder, with the entry
// whose mode it gets (none for a folder that only its entries' names imply).
struct Written {
  std::vector<std::string> components;  // below the version folder
  bool folder = false;
  const Entry* entry = nullptr;
};

// Every file and folder the unpack made: the files, then each folder once, the deepest
// first and the version folder last. Symlinks have no data of their own; their folders'
// fsyncs keep them.
std::vector<Written> written_by(const std::vector<Entry>& entries) {
  std::vector<Written> out;
  std::map<std::vector<std::string>, const Entry*> folders;
  for (const Entry& e : entries) {
    if (e.type == EntryType::File) out.push_back({e.components, false, &e});
    if (e.type == EntryType::Dir) folders[e.components] = &e;
    for (std::size_t n = 1; n < e.components.size(); ++n)
      folders.try_emplace({e.components.begin(), e.components.begin() + static_cast<std::ptrdiff_t>(n)}, nullptr);
  }
  const std::size_t files = out.size();
  for (const auto& [components, entry] : folders) out.push_back({components, true, entry});
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(files), out.end(),
                   [](const Written& a, const Written& b) { return a.components.size() > b.components.size(); });
  out.push_back({{}, true, nullptr});
  return out;
}

std::expected<Fd, Error> open_written(int root, const Written& w, const std::string& shown) {
  if (w.folder) return open_folders(root, w.components, w.components.size(), false, shown);
  auto parent = open_folders(root, w.components, w.components.size() - 1, false, shown);
  if (!parent) return std::unexpected(parent.error());
  Fd file(::openat(parent->fd, w.components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(io_error("opening " + shown, errno));
  return file;
}

// Sets the entry's mode and syncs, through one descriptor: one fsync keeps the data and
// the mode. A file was written as 0600, so that it opens here whatever its mode forbids;
// a folder gets its mode only now, after everything in it was made.
std::expected<void, Error> sync_one(int root, const Written& w) {
  std::string shown = w.components.empty() ? std::string("the version folder") : std::string();
  if (w.entry) {
    shown = w.entry->shown;
  } else if (!w.components.empty()) {
    for (const std::string& part : w.components) shown += (shown.empty() ? "" : "/") + part;
    shown = excerpt(shown);
  }
  auto fd = open_written(root, w, shown);
  if (!fd) return std::unexpected(fd.error());
  if (w.entry && ::fchmod(fd->fd, w.entry->mode) != 0)
    return std::unexpected(io_error("setting the mode of " + shown, errno));
  if (::fsync(fd->fd) != 0) return std::unexpected(io_error("syncing " + shown, errno));
  return {};
}

// Makes what the unpack wrote durable with an fsync of each file and folder, and of
// nothing else: never the rest of the file system, whose other writers' data would be
// waited for too. Many fsyncs at once overlap their waits for the disk (and share the
// commits of a journal, where there is one); one after another, each would wait alone.
std::expected<void, Error> sync_written(int root, const std::vector<Written>& written) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<Error> failure;
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < written.size();) {
      if (auto synced = sync_one(root, written[i]); !synced) {
        const std::lock_guard lock(mutex);
        if (!failure) failure = synced.error();
        next = written.size();  // the others stop too
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t n = 1; n < std::min(kSyncThreads, written.size()); ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer at once, still all of it
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) return std::unexpected(*failure);
  return {};
}

std::expected<void, Error> unpack_entries(zip_t* z, const std::vector<Entry>& entries, int root,
                                          const StepHook& hook) {
  std::vector<char> buffer(256 * 1024);
  LinkNames links;
  for (const Entry& e : entries)
    if (e.type == EntryType::Symlink) links.insert(e.name);
  // The folder of the entry before stays open: a package's entries come folder by folder.
  // Nothing the unpack makes can put a symlink where a folder was opened.
  std::vector<std::string> parent_parts;
  Fd parent;
  for (const Entry& e : entries) {
    const bool is_dir = e.type == EntryType::Dir;
    if (parent.fd < 0 || !std::equal(parent_parts.begin(), parent_parts.end(), e.components.begin(),
                                     e.components.end() - 1)) {
      auto opened = open_folders(root, e.components, e.components.size() - 1, true, e.shown);
      if (!opened) return std::unexpected(opened.error());
      parent = std::move(*opened);
      parent_parts.assign(e.components.begin(), e.components.end() - 1);
    }
    const std::string& leaf = e.components.back();
    if (is_dir) {
      auto made = open_folders(parent.fd, {leaf}, 1, true, e.shown);
      if (!made) return std::unexpected(made.error());
    } else if (e.type == EntryType::Symlink) {
      auto target = read_small(z, e, kLinkLimit);
      if (!target) return std::unexpected(target.error());
      if (auto judged = judge_target(e, *target, links); !judged) {
        if (judged.error().empty())
          return std::unexpected(zip_error("symlink \"" + e.shown + "\" points outside the package folder"));
        return std::unexpected(zip_error("symlink \"" + e.shown + "\" points through another symlink, \"" +
                                         excerpt(judged.error()) + "\""));
      }
      if (::symlinkat(target->c_str(), parent.fd, leaf.c_str()) != 0)
        return std::unexpected(io_error("creating " + e.shown, errno));
    } else {
      auto written = write_file(z, e, parent.fd, buffer);
      if (!written) return written;
    }
    if (hook) hook("unpacked-entry");
  }
  if (hook) hook("unpack-written");
  // Everything on disk, with its modes, before the caller makes this version the
  // installed one.
  return sync_written(root, written_by(entries));
}

}  // namespace

std::expected<FileHashes, Error> hash_file(const fs::path& file) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    if (errno == ENOENT) return std::unexpected(Error{ErrorKind::FileMissing, file.string(), {}});
    return std::unexpected(io_error(errno));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha1 || !sha256 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(generic_error("cannot start a checksum"));
  FileHashes h;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(sha1.get(), buffer.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(sha256.get(), buffer.data(), static_cast<std::size_t>(n));
    h.size += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha1.get(), digest, &length);
  h.sha1 = hex(digest, length);
  EVP_DigestFinal_ex(sha256.get(), digest, &length);
  h.sha256 = hex(digest, length);
  return h;
}

std::expected<void, Error> write_package(const fs::path& input, const Manifest& manifest, const fs::path& output) {
  // The manifest must read back as it was given (plain names, valid UTF-8).
  const std::string text = manifest_text(manifest);
  auto again = parse_manifest(text);
  if (!again) return std::unexpected(again.error());
  if (again->id != manifest.id || again->version_text != manifest.version_text ||
      again->channel != manifest.channel || again->main_program != manifest.main_program)
    return std::unexpected(generic_error("the manifest's texts are not valid UTF-8"));

  std::error_code ec;
  if (!fs::is_directory(input, ec)) return std::unexpected(generic_error("not a folder: " + input.string()));
  const auto main_status = fs::symlink_status(input / manifest.main_program, ec);
  if (!fs::is_regular_file(main_status))
    return std::unexpected(generic_error("the main program " + manifest.main_program + " is not a file in " +
                                         input.string()));
  // A package whose main program cannot be started is refused by every reader.
  if ((main_status.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return std::unexpected(generic_error("the main program " + manifest.main_program + " is not executable in " +
                                         input.string()));

  // Every path below the input, sorted, so that the same folder gives the same package.
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  if (ec) return std::unexpected(io_error("reading " + input.string(), ec.value()));
  std::sort(paths.begin(), paths.end());

  int code = 0;
  ZipPtr z(zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string message = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(zip_error(output.string() + ": " + message));
  }
  std::deque<std::string> buffers;  // symlink targets and the manifest, alive until the close
  const auto add_buffer = [&](const std::string& name, std::string data, mode_t mode) -> std::expected<void, Error> {
    buffers.push_back(std::move(data));
    zip_source_t* src = zip_source_buffer(z.get(), buffers.back().data(), buffers.back().size(), 0);
    if (!src) return std::unexpected(zip_error(zip_strerror(z.get())));
    const zip_int64_t index = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return std::unexpected(zip_error(name + ": " + zip_strerror(z.get())));
    }
    zip_file_set_external_attributes(z.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
    return {};
  };

  if (auto r = add_buffer(kManifestName, text, S_IFREG | 0644); !r) return r;
  for (const fs::path& path : paths) {
    const std::string name = path.lexically_relative(input).generic_string();
    if (name == kManifestName) continue;  // ours replaces it
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error(path.string(), errno));
    // Permission bits only, and none that would let others change the installed files.
    const mode_t mode = st.st_mode & 0755;
    zip_int64_t index = -1;
    if (S_ISDIR(st.st_mode)) {
      index = zip_dir_add(z.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) return std::unexpected(zip_error(name + ": " + zip_strerror(z.get())));
      zip_file_set_external_attributes(z.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFDIR | mode) << 16);
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(path, lec);
      if (lec) return std::unexpected(io_error(path.string(), lec.value()));
      if (auto r = add_buffer(name, target.string(), S_IFLNK | 0755); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      zip_source_t* src = zip_source_file(z.get(), path.c_str(), 0, -1);
      if (!src) return std::unexpected(zip_error(name + ": " + zip_strerror(z.get())));
      index = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(src);
        return std::unexpected(zip_error(name + ": " + zip_strerror(z.get())));
      }
      zip_file_set_external_attributes(z.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFREG | mode) << 16);
    } else {
      return std::unexpected(generic_error("not a file, a folder or a symlink: " + path.string()));
    }
  }
  // libzip writes a temporary file beside the output and renames it at the end.
  if (zip_close(z.get()) != 0) return std::unexpected(zip_error(output.string() + ": " + zip_strerror(z.get())));
  (void)z.release();
  return {};
}

std::expected<Manifest, Error> read_package(const fs::path& package) {
  auto z = open_archive(package);
  if (!z) return std::unexpected(z.error());
  auto entries = read_entries(z->get());
  if (!entries) return std::unexpected(entries.error());
  return manifest_of(z->get(), *entries);
}

std::expected<UnpackedSize, Error> unpacked_size(const fs::path& package) {
  auto z = open_archive(package);
  if (!z) return std::unexpected(z.error());
  auto entries = read_entries(z->get());
  if (!entries) return std::unexpected(entries.error());
  UnpackedSize out;
  for (const Entry& e : *entries) out.bytes += e.size;
  out.entries = entries->size();
  return out;
}

std::expected<void, Error> unpack_package(const fs::path& package, const fs::path& dir, const StepHook& hook) {
  // Every check that needs no writing comes first.
  auto z = open_archive(package);
  if (!z) return std::unexpected(z.error());
  auto entries = read_entries(z->get());
  if (!entries) return std::unexpected(entries.error());
  if (auto m = manifest_of(z->get(), *entries); !m) return std::unexpected(m.error());

  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(io_error("creating " + dir.string(), errno));
  std::expected<void, Error> result;
  {
    Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0)
      result = std::unexpected(io_error("opening " + dir.string(), errno));
    else
      result = unpack_entries(z->get(), *entries, root.fd, hook);
  }
  // A half-unpacked folder is never left behind.
  if (!result) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return result;
}

namespace {

// A new file "<file>.tmp-<random>" in the folder of `file`, made by this call alone
// (O_EXCL: no link followed, nothing truncated), with the mode the umask gives.
std::expected<std::pair<fs::path, int>, Error> create_beside(const fs::path& file) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6] = {};
    std::size_t got = 0;
    while (got < sizeof random) {
      const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
      if (n < 0 && errno != EINTR) return std::unexpected(io_error("creating a file beside " + file.string(), errno));
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string name = file.string() + ".tmp-";
    for (const unsigned char c : random) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 0xf];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fs::path(name), fd};
    if (errno != EEXIST) return std::unexpected(io_error("creating " + name, errno));
  }
  return std::unexpected(io_error("creating a file beside " + file.string(), EEXIST));
}

}  // namespace

std::expected<Asset, Error> add_to_feed(const fs::path& feed, const fs::path& package, const Manifest& manifest) {
  auto hashes = hash_file(package);
  if (!hashes) return std::unexpected(hashes.error());

  nlohmann::ordered_json doc = {{"Assets", nlohmann::ordered_json::array()}};
  std::error_code ec;
  if (fs::exists(feed, ec)) {
    std::FILE* f = std::fopen(feed.c_str(), "rb");
    if (!f) return std::unexpected(io_error(feed.string(), errno));
    std::string text;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
    doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("Assets") || !doc["Assets"].is_array())
      return std::unexpected(Error{ErrorKind::Json, feed.string() + " is not a feed object with \"Assets\"", {}});
  }

  Asset asset{manifest.id, manifest.version_text, "Full", package.filename().string(), hashes->sha1,
              hashes->sha256, hashes->size, "", ""};
  auto& assets = doc["Assets"];
  for (auto it = assets.begin(); it != assets.end();) {
    const bool same = it->is_object() && it->value("PackageId", "") == asset.package_id &&
                      it->value("Version", "") == asset.version && it->value("Type", "") == asset.type;
    it = same ? assets.erase(it) : it + 1;
  }
  assets.push_back({{"PackageId", asset.package_id},
                    {"Version", asset.version},
                    {"Type", asset.type},
                    {"FileName", asset.file_name},
                    {"SHA1", asset.sha1},
                    {"SHA256", asset.sha256},
                    {"Size", asset.size},
                    {"NotesMarkdown", asset.notes_markdown},
                    {"NotesHtml", asset.notes_html}});

  // Through a new file of its own beside the feed, never one that is there already: in
  // a shared folder a planted link or file would otherwise take the text.
  const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  auto temp = create_beside(feed);
  if (!temp) return std::unexpected(temp.error());
  const auto& [temp_path, fd] = *temp;
  bool ok = write_all(fd, text);
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(temp_path.c_str(), feed.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(temp_path.c_str());
    return std::unexpected(io_error(feed.string(), err));
  }
  return asset;
}

}  // namespace update::pkg
