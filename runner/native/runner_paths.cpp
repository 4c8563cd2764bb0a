/*
 * Builds paths, a command and an icon reference from strings alone, without looking at the disk,
 * so a result may name something that does not exist. Paths are split at either kind of slash, but
 * several results are joined with backslashes.
 */
#include "runner/native/runner_paths.h"

namespace vesk::runner::native {

namespace {

bool isSeparator(char16_t unit)
{
    return unit == u'\\' || unit == u'/';
}

} // namespace

std::u16string runnerFolderOf(std::u16string_view runnerPath)
{
    const auto last = runnerPath.find_last_of(u"\\/");
    if (last == std::u16string_view::npos) {
        return {};
    }
    std::u16string_view folder = runnerPath.substr(0, last);
    // Repeated separators before the file name go too: "C:/Vesk//run.exe" is cut to "C:/Vesk/" and
    // then to "C:/Vesk".
    while (!folder.empty() && isSeparator(folder.back())) {
        folder.remove_suffix(1);
    }
    return std::u16string(folder);
}

std::u16string roundedIconPathFor(std::u16string_view runnerFolder)
{
    return std::u16string(runnerFolder) + u"\\data\\assets\\icon\\vesk-rounded.ico";
}

std::u16string pinnedShortcutFolderFor(std::u16string_view roamingAppData)
{
    return std::u16string(roamingAppData) + u"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
}

bool isShortcutFileName(std::u16string_view fileName)
{
    constexpr std::u16string_view extension = u".lnk";
    // The strict size test refuses a bare ".lnk" and keeps the unsigned subtraction from wrapping
    // on shorter names.
    return fileName.size() > extension.size() && fileName.substr(fileName.size() - extension.size()) == extension;
}

std::u16string relaunchCommandFor(std::u16string_view runnerPath)
{
    // The quotation marks keep a path with spaces together as one argument.
    return u"\"" + std::u16string(runnerPath) + u"\"";
}

std::u16string relaunchIconFor(std::u16string_view iconPath)
{
    return std::u16string(iconPath) + u",0";
}

std::u16string sharingCorePathFor(
    std::u16string_view runnerPath, std::u16string_view separator, std::u16string_view fileName)
{
    const auto last = runnerPath.find_last_of(u"\\/");
    std::u16string folder(last == std::u16string_view::npos ? runnerPath : runnerPath.substr(0, last));
    return folder + std::u16string(separator) + std::u16string(fileName);
}

} // namespace vesk::runner::native
