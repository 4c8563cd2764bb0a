/*
 * Registers a program to start at sign-in through two per-user registry values of the same name,
 * one holding the command and one holding approval bytes. The free functions judge values already
 * read and touch no registry; the class does the reading and writing and asks them for the
 * verdict. A value of the wrong kind is treated like a missing one, which for the approval bytes
 * means approved.
 */
#include "client/features/settings/sign_in/startup_entry.h"

namespace vesk::settings {

namespace {

constexpr std::uint8_t kDisabledBit = 0x01;

} // namespace

platform::RegistryBytes approvedStartupBytes()
{
    platform::RegistryBytes bytes(12, 0);
    bytes[0] = 0x02;
    return bytes;
}

bool isStartupApproved(const std::optional<platform::RegistryBytes> &approval)
{
    // The empty test comes before the index, as empty bytes have no element 0. A first byte of
    // 0x02 gives 0x02 & 0x01 = 0, approved; 0x03 gives 1, switched off.
    return !approval || approval->empty() || ((*approval)[0] & kDisabledBit) == 0;
}

bool canRepairLegacyStartupEntry(const std::optional<std::string> &runValue, const std::string &executablePath,
    const std::optional<platform::RegistryBytes> &approval)
{
    return runValue && *runValue == executablePath && isStartupApproved(approval);
}

StartupEntry::StartupEntry(std::shared_ptr<platform::Registry> registry, std::string name, std::string command)
    : m_registry(std::move(registry))
    , m_name(std::move(name))
    , m_command(std::move(command))
{ }

std::optional<std::string> StartupEntry::runValue() const
{
    const auto value = m_registry->read(platform::RegistryHive::currentUser, kRunKey, m_name);
    // `text` points into the local `value`, so the string is copied out before that goes.
    if (const auto *text = value ? std::get_if<std::string>(&*value) : nullptr) {
        return *text;
    }
    return std::nullopt;
}

std::optional<platform::RegistryBytes> StartupEntry::approval() const
{
    const auto value = m_registry->read(platform::RegistryHive::currentUser, kStartupApprovedKey, m_name);
    if (const auto *bytes = value ? std::get_if<platform::RegistryBytes>(&*value) : nullptr) {
        return *bytes;
    }
    return std::nullopt;
}

bool StartupEntry::isEnabled() const
{
    const std::optional<std::string> run = runValue();
    return run && *run == m_command && isStartupApproved(approval());
}

void StartupEntry::enable() const
{
    m_registry->write(platform::RegistryHive::currentUser, kRunKey, m_name, m_command);
    // Replaces bytes whose off bit may be set; otherwise isEnabled would still answer false after
    // enabling.
    m_registry->write(platform::RegistryHive::currentUser, kStartupApprovedKey, m_name, approvedStartupBytes());
}

void StartupEntry::disable() const
{
    m_registry->remove(platform::RegistryHive::currentUser, kRunKey, m_name);
    m_registry->remove(platform::RegistryHive::currentUser, kStartupApprovedKey, m_name);
}

} // namespace vesk::settings
