// The include rules of ARCHITECTURE.md hold: a folder of src/ includes only from itself and the folders
// its line there names, so no lower floor ever reaches up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>


namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = ZARVO_SOURCE_DIR;

using Rules = std::map<std::string, std::set<std::string>>;

// The lines "<folder> -> <folder> ..." of the fenced block that follows the heading "## Include rules".
Rules read_rules() {
    std::ifstream file(SOURCE_DIR / "ARCHITECTURE.md");
    Rules rules;
    std::string line;
    bool in_section = false, in_block = false;
    while (std::getline(file, line)) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## Include rules";
        if (!in_section) continue;
        if (line.rfind("```", 0) == 0) {
            if (in_block) break;
            in_block = true;
            continue;
        }
        if (!in_block) continue;
        std::istringstream words(line);
        std::string folder, arrow, allowed;
        if (!(words >> folder >> arrow) || arrow != "->") continue;
        auto& set = rules[folder];
        while (words >> allowed) set.insert(allowed);
    }
    return rules;
}

// The folder of src/ that `file` lies in ("" for the root).
std::string folder_of(const fs::path& file) {
    const fs::path relative = fs::relative(file, SOURCE_DIR / "src");
    return std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : "";
}

// What each #include in `file` names between `open` and `close` ('"' or '<' and '>').
std::vector<std::string> included_targets(const fs::path& file, char open, char close) {
    std::ifstream in(file);
    std::vector<std::string> targets;
    std::string line;
    const std::string directive = std::string("#include ") + open;
    while (std::getline(in, line)) {
        if (line.rfind(directive, 0) != 0) continue;
        targets.push_back(line.substr(directive.size(), line.find(close, directive.size()) - directive.size()));
    }
    return targets;
}

// Each "folder/..." that an #include "..." in `file` names.
std::vector<std::string> included_folders(const fs::path& file) {
    std::vector<std::string> folders;
    for (const auto& target : included_targets(file, '"', '"')) {
        const auto slash = target.find('/');
        if (slash != std::string::npos) folders.push_back(target.substr(0, slash));
    }
    return folders;
}

// Third-party libraries and the one folder that adapts each, by the folder their headers sit in, or by
// the header's own name for a library whose headers sit at the top of the include path (libmd's).
// System headers ("sys/", "netinet/", <unistd.h>) are not listed and may be used anywhere.
const std::map<std::string, std::string> LIBRARY_ADAPTERS = {
    {"toml++", "toml"}, {"openssl", "mqtt"},   {"md2.h", "mqtt"},    {"md4.h", "mqtt"},
    {"md5.h", "mqtt"},  {"ripemd.h", "mqtt"},  {"rmd160.h", "mqtt"}, {"sha.h", "mqtt"},
    {"sha1.h", "mqtt"}, {"sha2.h", "mqtt"},    {"sha256.h", "mqtt"}, {"sha512.h", "mqtt"},
};

// The key of LIBRARY_ADAPTERS an #include <...> of `target` falls under.
std::string library_of(const std::string& target) { return target.substr(0, target.find('/')); }

std::vector<fs::path> source_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(SOURCE_DIR / "src")) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
    }
    return files;
}

TEST(Architecture, EveryFolderHasARule) {
    const Rules rules = read_rules();
    ASSERT_FALSE(rules.empty()) << "no include rules found in ARCHITECTURE.md";
    for (const auto& file : source_files()) {
        const std::string folder = folder_of(file);
        if (folder.empty()) continue;
        EXPECT_TRUE(rules.count(folder)) << folder << " (of " << file << ") has no rule";
    }
}

TEST(Architecture, IncludesFollowTheRules) {
    const Rules rules = read_rules();
    for (const auto& file : source_files()) {
        const std::string folder = folder_of(file);
        if (folder.empty()) continue;  // main.cpp stands above everything
        const auto rule = rules.find(folder);
        if (rule == rules.end()) continue;
        for (const auto& included : included_folders(file)) {
            EXPECT_TRUE(included == folder || rule->second.count(included))
                << fs::relative(file, SOURCE_DIR) << " includes from " << included << "/, which " << folder
                << "/ may not use";
        }
    }
}

// A rule that allows what no file uses would let a new upward edge in without a word.
TEST(Architecture, EveryAllowedEdgeIsUsed) {
    std::map<std::string, std::set<std::string>> used;
    for (const auto& file : source_files()) {
        const std::string folder = folder_of(file);
        for (const auto& included : included_folders(file)) {
            if (included != folder) used[folder].insert(included);
        }
    }
    for (const auto& [folder, allowed] : read_rules()) {
        for (const auto& target : allowed) {
            EXPECT_TRUE(used[folder].count(target)) << folder << " -> " << target << " is allowed but unused";
        }
    }
}

// The MQTT library's users reach it through its public headers only: "mqtt/<name>" must be a file of
// src/mqtt/include/mqtt/, never one of the library's own files beside it.
TEST(Architecture, TheMqttLibraryIsReachedThroughItsPublicHeadersOnly) {
    const fs::path public_dir = SOURCE_DIR / "src" / "mqtt" / "include" / "mqtt";
    for (const auto& file : source_files()) {
        if (folder_of(file) == "mqtt") continue;
        std::ifstream in(file);
        std::string line;
        const std::string directive = "#include \"mqtt/";
        while (std::getline(in, line)) {
            if (line.rfind(directive, 0) != 0) continue;
            const std::string name = line.substr(directive.size(), line.find('"', directive.size()) - directive.size());
            EXPECT_TRUE(fs::is_regular_file(public_dir / name))
                << fs::relative(file, SOURCE_DIR) << " includes mqtt/" << name << ", which is no public header";
        }
    }
}

TEST(Architecture, ThirdPartyHeadersStayInTheirAdapter) {
    for (const auto& file : source_files()) {
        const std::string folder = folder_of(file);
        for (const auto& target : included_targets(file, '<', '>')) {
            const auto adapter = LIBRARY_ADAPTERS.find(library_of(target));
            if (adapter == LIBRARY_ADAPTERS.end()) continue;
            EXPECT_EQ(folder, adapter->second) << fs::relative(file, SOURCE_DIR) << " includes <" << target
                                               << ">, which only " << adapter->second << "/ may use";
        }
    }
}

}  // namespace
