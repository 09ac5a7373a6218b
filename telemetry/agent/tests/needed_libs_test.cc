// The daemon serves its callers for months between port updates; the libraries of TLS, HTTP and
// the directory are loaded only by the helper, for the length of one network step. The dynamic
// linker's list of what the daemon needs says whether that still holds.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The DT_NEEDED entries of a 64-bit ELF file, read through its section headers.
std::vector<std::string> neededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> needed;
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh || image.compare(0, SELFMAG, ELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is no 64-bit ELF file";
    return needed;
  }
  std::memcpy(&eh, image.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    const size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (i < eh.e_shnum && at + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + at, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC || dyn.sh_offset + dyn.sh_size > image.size()) continue;
    const Elf64_Shdr strtab = section(dyn.sh_link);
    for (size_t at = dyn.sh_offset; at + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, image.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED && strtab.sh_offset + d.d_un.d_val < image.size()) {
        needed.emplace_back(image.c_str() + strtab.sh_offset + d.d_un.d_val);
      }
    }
  }
  return needed;
}

bool needsAny(const std::vector<std::string>& needed, const std::vector<std::string_view>& prefixes) {
  for (const auto& lib : needed) {
    for (auto prefix : prefixes) {
      if (lib.starts_with(prefix)) return true;
    }
  }
  return false;
}

const std::vector<std::string_view> kHelperOnly = {"libcurl", "libldap", "liblber", "libssl", "libcrypto"};

TEST(DaemonBinary, NeedsNoTlsHttpOrDirectoryLibrary) {
  const auto daemon = neededLibraries(TA_DAEMON_BINARY);
  ASSERT_TRUE(needsAny(daemon, {"libc.so"})) << "the reader found no libc in " << TA_DAEMON_BINARY;
  for (const auto& lib : daemon) {
    EXPECT_FALSE(needsAny({lib}, kHelperOnly)) << TA_DAEMON_BINARY << " needs " << lib;
  }
}

// The same reader finds them where they belong, so a silent reader cannot pass the test above.
TEST(DaemonBinary, TheHelperNeedsThem) {
  const auto helper = neededLibraries(TA_NET_HELPER_BINARY);
  for (std::string_view lib : {"libcurl", "libldap", "libcrypto"}) {
    EXPECT_TRUE(needsAny(helper, {lib})) << TA_NET_HELPER_BINARY << " does not need " << lib;
  }
}

}  // namespace
