// SKILL.md over any bytes. A refused text gets one of the import's own issue texts, and exactly
// when one of its checks fails. What the front matter says reads the same from the front matter
// written back, from the text with CR LF line ends, and from the text with anything after it:
// the body is never read.
#include "harness/core/skills/skill_import.hpp"
#include "harness/core/unicode.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace wayloft;

void checkIssue(std::string_view text, const std::optional<SkillFrontMatter>& read, std::string_view expected) {
    const auto issue = skillFileIssue(text, expected);
    std::optional<std::string> wanted;
    if (!unicode::isValidUTF8(text)) wanted = "SKILL.md is not readable UTF-8";
    else if (!read) wanted = "SKILL.md is missing YAML frontmatter";
    else if (!read->name || read->name->empty()) wanted = "SKILL.md frontmatter is missing name";
    else if (*read->name != expected)
        wanted = "SKILL.md name '" + *read->name + "' does not match directory '" + std::string(expected) + "'";
    else if (!read->description) wanted = "SKILL.md frontmatter is missing description";
    requireProperty(issue == wanted, "a refusal is the import's own issue for the first check that fails");
}

std::string written(const SkillFrontMatter& read) {
    std::string text = "---\n";
    if (read.name) text += "name: \"" + *read.name + "\"\n";
    if (read.description) text += "description: \"" + *read.description + "\"\n";
    return text + "---\nThe body.\n";
}

std::string withCarriageReturns(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) result += '\r';
        result += text[i];
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = readSkillFrontMatter(text);
    checkIssue(text, read, "portable-skill");
    if (read && read->name) checkIssue(text, read, *read->name);
    requireProperty(readSkillFrontMatter(withCarriageReturns(text)) == read, "CR LF line ends read the same");
    if (!read) return 0;
    requireProperty(readSkillFrontMatter(written(*read)) == read, "the front matter written back reads the same");
    const std::string body = "\n---\nname: other\ndescription: other\n---\n";
    requireProperty(readSkillFrontMatter(std::string(text) + body) == read &&
                        readSkillFrontMatter(std::string(text) + "\n" + std::string(text)) == read,
                    "the body is never read");
    return 0;
}
