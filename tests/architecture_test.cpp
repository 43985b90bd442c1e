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

// Each "folder/..." that a quoted #include in `file` names.
std::vector<std::string> included_folders(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> folders;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#include \"", 0) != 0) continue;
        const std::string target = line.substr(10, line.find('"', 10) - 10);
        const auto slash = target.find('/');
        if (slash != std::string::npos) folders.push_back(target.substr(0, slash));
    }
    return folders;
}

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

}  // namespace
