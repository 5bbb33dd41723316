// Reads the built plug-in's ELF file and checks what the host's loader sees:
// the soname, the libraries it names, and the one symbol it exports.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef KIV_PLUGIN_PATH
#error "KIV_PLUGIN_PATH must name the built plug-in"
#endif

namespace {

// Filled by read_dynamic; it stays all zero and empty when the file is missing or not ELF, so each
// test then fails on its own expectation instead of on a crash.
struct DynamicInfo {
    unsigned char elf_class = 0;
    unsigned char data_encoding = 0;
    uint16_t machine = 0;
    std::string soname;
    std::vector<std::string> needed;
    std::set<std::string> exported;  // defined, global or weak, default visibility
};

// A missing or unreadable file gives an empty vector, which read_plugin turns into an empty
// DynamicInfo.
std::vector<char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the dynamic section and symbol table of a little-endian ELF file of
// either class, for the types of that class.
template <typename Ehdr, typename Shdr, typename Dyn, typename Sym, int kClass>
DynamicInfo read_dynamic(const std::vector<char>& file) {
    DynamicInfo info;
    Ehdr eh;
    // The bytes are copied rather than cast, since a char vector gives no alignment for the header
    // type.
    std::memcpy(&eh, file.data(), sizeof eh);
    info.elf_class = eh.e_ident[EI_CLASS];
    info.data_encoding = eh.e_ident[EI_DATA];
    info.machine = eh.e_machine;

    // Header i starts at e_shoff plus i times e_shentsize, as the header itself gives them.
    auto section = [&](size_t i) {
        Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    // Reads the NUL-terminated text at `offset` within the string table section `strtab`.
    auto text_at = [&](const Shdr& strtab, size_t offset) {
        return std::string(file.data() + strtab.sh_offset + offset);
    };

    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Shdr sh = section(i);
        if (sh.sh_type == SHT_DYNAMIC) {
            // The dynamic section's sh_link names its string table, where DT_NEEDED and DT_SONAME
            // values are offsets.
            const Shdr strtab = section(sh.sh_link);
            for (size_t off = 0; off + sizeof(Dyn) <= sh.sh_size; off += sizeof(Dyn)) {
                Dyn d;
                std::memcpy(&d, file.data() + sh.sh_offset + off, sizeof d);
                if (d.d_tag == DT_NEEDED) info.needed.push_back(text_at(strtab, d.d_un.d_val));
                if (d.d_tag == DT_SONAME) info.soname = text_at(strtab, d.d_un.d_val);
            }
        }
        if (sh.sh_type == SHT_DYNSYM) {
            const Shdr strtab = section(sh.sh_link);
            // Starts at the second entry because entry 0 of an ELF symbol table is the reserved
            // null symbol.
            for (size_t off = sizeof(Sym); off + sizeof(Sym) <= sh.sh_size; off += sizeof(Sym)) {
                Sym s;
                std::memcpy(&s, file.data() + sh.sh_offset + off, sizeof s);
                // kClass is a template constant, so each instantiation takes the macros of its own
                // class.
                const int bind = kClass == ELFCLASS32 ? ELF32_ST_BIND(s.st_info) : ELF64_ST_BIND(s.st_info);
                const int vis = kClass == ELFCLASS32 ? ELF32_ST_VISIBILITY(s.st_other)
                                                     : ELF64_ST_VISIBILITY(s.st_other);
                const std::string name = text_at(strtab, s.st_name);
                // Undefined entries are imports, such as calls into libc, and local or hidden
                // symbols are not reachable by dlsym, so none of these count as exported.
                if (s.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
                    vis == STV_DEFAULT && !name.empty()) {
                    info.exported.insert(name);
                }
            }
        }
    }
    return info;
}

DynamicInfo read_plugin() {
    const std::vector<char> file = read_file(KIV_PLUGIN_PATH);
    // Without the ELF magic the result is an empty DynamicInfo, and every check fails.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return {};
    // Any class byte other than ELFCLASS32 is read with the 64-bit layouts.
    if (file[EI_CLASS] == ELFCLASS32) {
        return read_dynamic<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym, ELFCLASS32>(file);
    }
    return read_dynamic<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym, ELFCLASS64>(file);
}

// A sanitizer build links its runtime, such as libasan.so.8; matching the prefix accepts any
// version suffix.
bool is_sanitizer_runtime(const std::string& lib) {
    for (const char* prefix : {"libasan.", "libubsan.", "libtsan."}) {
        if (lib.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

TEST(PluginElf, IsALittleEndianSharedObjectForThisMachine) {
    const DynamicInfo info = read_plugin();
    EXPECT_EQ(info.data_encoding, ELFDATA2LSB);
    // The plug-in must match the test process's pointer width: an 8-byte pointer requires
    // ELFCLASS64.
    EXPECT_EQ(info.elf_class, sizeof(void*) == 4 ? ELFCLASS32 : ELFCLASS64);
#if defined(__mips__)
    EXPECT_EQ(info.machine, EM_MIPS);
#elif defined(__x86_64__)
    EXPECT_EQ(info.machine, EM_X86_64);
#endif
}

TEST(PluginElf, SonameIsTheFileName) {
    EXPECT_EQ(read_plugin().soname, "orvexbatterybalancer160_ups.so");
}

TEST(PluginElf, NamesOnlyTheStandardRuntimeLibraries) {
    const std::set<std::string> allowed = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"};
    const DynamicInfo info = read_plugin();
    ASSERT_FALSE(info.needed.empty());
    // libc.so.6 must actually appear, not merely be allowed.
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), "libc.so.6"), info.needed.end());
    for (const std::string& lib : info.needed) {
        EXPECT_TRUE(allowed.count(lib) || is_sanitizer_runtime(lib)) << "unexpected dependency " << lib;
    }
}

TEST(PluginElf, ExportsOnlyGetProvidersUnmangled) {
    // A C++ function would export a mangled name, so the set holds exactly the plain name the host
    // looks up.
    EXPECT_EQ(read_plugin().exported, std::set<std::string>{"get_providers"});
}
