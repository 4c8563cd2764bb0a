/*
 * Gives the process, its windows and the user's pinned shortcuts one AppUserModelID, by which the
 * taskbar groups them, and gives windows and shortcuts the rounded icon. At start the identity is
 * set first; then the pinned folder is walked and shortcuts that start this runner with another
 * icon or ID are rewritten. A window gets its values through its own property store and loses them
 * through clearRelaunchProperties. ComPtr and PropVariant own what COM hands out, so the many
 * early returns need no cleanup.
 */
#include "runner/native/windows/windows_taskbar_identity.h"

#include "runner/native/runner_paths.h"
#include "runner/native/text_conversion.h"

#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cwchar>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vesk::runner::native::windows_impl {

namespace {

// Application-user-model property keys (format {9f4c2855-9f79-4b39-a8d0-e1d42de1d5f3}).
constexpr GUID kAppUserModelFormat = { 0x9f4c2855, 0x9f79, 0x4b39, { 0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3 } };
constexpr PROPERTYKEY kKeyRelaunchCommand = { kAppUserModelFormat, 2 };
constexpr PROPERTYKEY kKeyRelaunchIcon = { kAppUserModelFormat, 3 };
constexpr PROPERTYKEY kKeyRelaunchDisplayName = { kAppUserModelFormat, 4 };
constexpr PROPERTYKEY kKeyAppUserModelId = { kAppUserModelFormat, 5 };

// Holds one COM interface and releases it.
// The window's property store, from the shell (shell32.dll exports it). N.B. looked up by name: linked by its
// import, the name resolved to propsys.dll instead whenever that library came first in the link, where Windows
// documents no such export and wine has only a stub that ends the process.
HRESULT propertyStoreForWindow(HWND window, void **store)
{
    using Function = HRESULT(WINAPI *)(HWND, REFIID, void **);
    // Loads nothing and takes no reference: if shell32 is not in the process the result is null,
    // which ends as E_NOTIMPL below.
    const HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
    const auto function = shell
        ? reinterpret_cast<Function>(reinterpret_cast<void *>(::GetProcAddress(shell, "SHGetPropertyStoreForWindow")))
        : nullptr;
    if (!function) {
        return E_NOTIMPL;
    }
    return function(window, IID_IPropertyStore, store);
}

// Owns one COM reference. out() releases what is held before a call writes a new pointer, so reuse
// leaks nothing; copying is off because two owners would release the same reference twice.
template<typename T> class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr &) = delete;
    ComPtr &operator=(const ComPtr &) = delete;

    T *get() const { return m_pointer; }
    T *operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    T **out()
    {
        reset();
        return &m_pointer;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    void reset()
    {
        if (m_pointer) {
            m_pointer->Release();
            m_pointer = nullptr;
        }
    }

private:
    T *m_pointer = nullptr;
};

// A PROPVARIANT cleared when it goes.
class PropVariant {
public:
    PropVariant() { PropVariantInit(&m_value); }
    // The text is copied with CoTaskMemAlloc because PropVariantClear frees a VT_LPWSTR with the
    // matching function. The size counts the terminator: "abc" takes (3 + 1) * 2 = 8 bytes. If the
    // allocation fails the value stays VT_EMPTY, which holdsText() reports.
    explicit PropVariant(const std::wstring &text)
    {
        PropVariantInit(&m_value);
        const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        auto *copy = static_cast<wchar_t *>(::CoTaskMemAlloc(bytes));
        if (copy) {
            std::wmemcpy(copy, text.c_str(), text.size() + 1);
            m_value.vt = VT_LPWSTR;
            m_value.pwszVal = copy;
        }
    }
    ~PropVariant() { ::PropVariantClear(&m_value); }
    PropVariant(const PropVariant &) = delete;
    PropVariant &operator=(const PropVariant &) = delete;

    PROPVARIANT *get() { return &m_value; }
    const PROPVARIANT &value() const { return m_value; }
    bool holdsText() const { return m_value.vt == VT_LPWSTR && m_value.pwszVal; }

private:
    PROPVARIANT m_value;
};

bool setText(IPropertyStore *store, const PROPERTYKEY &key, const std::wstring &text)
{
    PropVariant value(text);
    // Without the holdsText() test a failed allocation would pass an empty value, which removes
    // the property instead of setting it.
    return value.holdsText() && SUCCEEDED(store->SetValue(key, value.value()));
}

bool isRegularFile(const std::wstring &path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

std::wstring appUserModelId()
{
    return toWide(kAppUserModelId);
}

std::wstring iconPathForRunner(const std::wstring &runnerPath)
{
    return toWide(roundedIconPathFor(runnerFolderOf(fromWide(runnerPath))));
}

} // namespace

std::wstring moduleFileName()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that does not fit is cut and the buffer size returned, so 32768 means truncated and
    // 32767 is the longest length accepted.
    if (length == 0 || length >= buffer.size()) {
        return {};
    }
    return std::wstring(buffer.data(), length);
}

bool sameFile(const std::wstring &first, const std::wstring &second)
{
    std::error_code error;
    // Resolves links and dots in the part that exists and accepts a rest that does not:
    // C:\A\B\..\run.exe becomes C:\A\run.exe, which then equals c:\a\RUN.EXE.
    const std::filesystem::path a = std::filesystem::weakly_canonical(std::filesystem::path(first), error);
    if (error) {
        return false;
    }
    const std::filesystem::path b = std::filesystem::weakly_canonical(std::filesystem::path(second), error);
    if (error) {
        return false;
    }
    const std::wstring textA = a.wstring();
    const std::wstring textB = b.wstring();
    return ::CompareStringOrdinal(
               textA.c_str(), static_cast<int>(textA.size()), textB.c_str(), static_cast<int>(textB.size()), TRUE)
        == CSTR_EQUAL;
}

bool repairPinnedShortcut(
    const std::wstring &shortcutPath, const std::wstring &runnerPath, const std::wstring &iconPath)
{
    if (!isRegularFile(iconPath)) {
        return false;
    }
    // link, file and store are three interfaces of one shell link object, so changes made through
    // one are seen by the others. The file on disk changes only in Save; each return before it
    // leaves the shortcut as it was.
    ComPtr<IShellLinkW> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.outVoid()))) {
        return false;
    }
    ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.outVoid()))
        || FAILED(file->Load(shortcutPath.c_str(), STGM_READWRITE))) {
        return false;
    }
    std::vector<wchar_t> target(32768);
    // GetPath also succeeds for a link without a file path and then leaves the text empty, hence
    // the test of the first character.
    if (FAILED(link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH)) || !target[0]
        || !sameFile(target.data(), runnerPath)) {
        return false;
    }
    ComPtr<IPropertyStore> store;
    if (FAILED(link->QueryInterface(IID_IPropertyStore, store.outVoid()))) {
        return false;
    }
    std::vector<wchar_t> iconLocation(32768);
    int iconIndex = -1;
    // Right only at index 0 of the rounded icon file. A link with no icon of its own gives an
    // empty location and is rewritten.
    const bool iconRight
        = SUCCEEDED(link->GetIconLocation(iconLocation.data(), static_cast<int>(iconLocation.size()), &iconIndex))
        && iconLocation[0] && iconIndex == 0 && sameFile(iconLocation.data(), iconPath);
    PropVariant currentId;
    const bool idRight = SUCCEEDED(store->GetValue(kKeyAppUserModelId, currentId.get())) && currentId.holdsText()
        && appUserModelId() == currentId.value().pwszVal;
    if (iconRight && idRight) {
        return false;
    }
    // Commit brings the ID from the store into the link, and Save then writes the link to disk;
    // the other way round the file would lack the new ID.
    if (FAILED(link->SetIconLocation(iconPath.c_str(), 0))
        || !setText(store.get(), kKeyAppUserModelId, appUserModelId()) || FAILED(store->Commit())
        || FAILED(file->Save(shortcutPath.c_str(), TRUE))) {
        return false;
    }
    ::SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, shortcutPath.c_str(), nullptr);
    return true;
}

HRESULT setExplicitAppUserModelId()
{
    return ::SetCurrentProcessExplicitAppUserModelID(appUserModelId().c_str());
}

void setProcessIdentityAndRepairShortcuts()
{
    // N.B. before any window exists, so that every window of the process takes the identity.
    setExplicitAppUserModelId();
    const std::wstring runnerPath = moduleFileName();
    if (runnerPath.empty()) {
        return;
    }
    const std::wstring iconPath = iconPathForRunner(runnerPath);
    PWSTR roaming = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming))) {
        return;
    }
    const std::wstring folder = toWide(pinnedShortcutFolderFor(fromWide(roaming)));
    ::CoTaskMemFree(roaming);
    std::error_code error;
    // A missing folder sets error and the loop does not run; a failed increment ends it the same
    // way. The result of each repair is ignored, so one bad shortcut does not stop the rest.
    std::filesystem::directory_iterator entries(std::filesystem::path(folder), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::wstring name = entries->path().filename().wstring();
        if (isShortcutFileName(fromWide(name))) {
            repairPinnedShortcut(entries->path().wstring(), runnerPath, iconPath);
        }
    }
}

bool setRelaunchProperties(HWND window, const std::wstring &runnerPath, const std::wstring &iconPath)
{
    if (runnerPath.empty() || !isRegularFile(iconPath)) {
        return false;
    }
    ComPtr<IPropertyStore> store;
    if (FAILED(propertyStoreForWindow(window, store.outVoid()))) {
        return false;
    }
    // A window's store applies each SetValue at once, so unlike the shortcut it needs no Commit. A
    // failure midway leaves the earlier properties on the window.
    return setText(store.get(), kKeyRelaunchCommand, toWide(relaunchCommandFor(fromWide(runnerPath))))
        && setText(store.get(), kKeyRelaunchDisplayName, toWide(kRelaunchDisplayName))
        && setText(store.get(), kKeyRelaunchIcon, toWide(relaunchIconFor(fromWide(iconPath))))
        && setText(store.get(), kKeyAppUserModelId, appUserModelId());
}

void clearRelaunchProperties(HWND window)
{
    ComPtr<IPropertyStore> store;
    if (FAILED(propertyStoreForWindow(window, store.outVoid()))) {
        return;
    }
    for (const PROPERTYKEY &key :
        { kKeyRelaunchCommand, kKeyRelaunchDisplayName, kKeyRelaunchIcon, kKeyAppUserModelId }) {
        // An empty value removes the property. Windows expects this before the window closes, or
        // the resources behind the properties are not given back.
        PropVariant empty;
        store->SetValue(key, empty.value());
    }
}

} // namespace vesk::runner::native::windows_impl
