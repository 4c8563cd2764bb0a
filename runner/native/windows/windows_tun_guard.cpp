/*
 * Turns a guard request into Windows Filtering Platform filters on outgoing IPv4 and IPv6
 * connections, which last as long as the returned session object. install looks up the adapter,
 * its addresses and the program ids, has planGuardFilters decide the filters, and adds a sublayer
 * with those filters in one transaction. describeCondition translates a planned filter into the
 * platform's structures, and ConditionStorage holds what these point to. The engine handle carries
 * the guard: install opens it and hands it to WfpSession, whose end closes it.
 */
#include "runner/native/windows/windows_tun_guard.h"

#include "runner/native/text_conversion.h"
#include "runner/native/tun_guard_plan.h"
#include "runner/native/windows/unique_handle.h"
#include "runner/native/windows/wfp_definitions.h"
#include "runner/native/windows/windows_network.h"

#include <windows.h>
#include <winsock2.h>

#include <fwpmu.h>
#include <rpc.h>

#include <list>
#include <string>

namespace vesk::runner::native::windows_impl {

namespace {

// An engine handle is closed by FwpmEngineClose0, not by CloseHandle, so it has traits of its own;
// null stands for no engine.
struct EngineTraits {
    using Type = HANDLE;
    static Type empty() { return nullptr; }
    static bool valid(Type value) { return value != nullptr; }
    static void close(Type value) { ::FwpmEngineClose0(value); }
};
using UniqueEngine = UniqueResource<EngineTraits>;

// Does nothing but keep the engine open; destroying it is how the guard is lifted.
class WfpSession : public GuardSession {
public:
    explicit WfpSession(UniqueEngine engine)
        : m_engine(std::move(engine))
    { }

private:
    UniqueEngine m_engine; // N.B. dynamic: closing it deletes the sublayer and every filter
};

// The application id the filtering platform derives from a program's file name.
NativeError applicationId(const std::u16string &path, AppId &id)
{
    const std::wstring wide = toWide(path);
    FWP_BYTE_BLOB *blob = nullptr;
    if (const DWORD error = ::FwpmGetAppIdFromFileName0(wide.c_str(), &blob); error != ERROR_SUCCESS) {
        return error;
    }
    // Copied out, since the blob is the platform's memory and is freed right after.
    id.assign(blob->data, blob->data + blob->size);
    ::FwpmFreeMemory0(reinterpret_cast<void **>(&blob));
    return kSuccess;
}

// Storage that the condition values of one filter point into; it lives until the filter has been added.
struct ConditionStorage {
    AppId appId;
    // Its data pointer refers to the bytes of appId, which must not change or move once it is set.
    FWP_BYTE_BLOB blob {};
    FWP_BYTE_ARRAY16 array16 {};
    FWP_V4_ADDR_AND_MASK v4 {};
    FWP_V6_ADDR_AND_MASK v6 {};
};

// Fills `condition` for `filter`; returns false for a filter without condition.
bool describeCondition(const PlannedFilter &filter, FWPM_FILTER_CONDITION0 &condition, ConditionStorage &storage)
{
    // For the address-and-mask types below, an equal match means that the address lies in the
    // range.
    condition.matchType = FWP_MATCH_EQUAL;
    switch (filter.field) {
    case GuardField::None:
        return false;
    case GuardField::AppId:
        condition.fieldKey = kConditionAleAppId;
        storage.appId = std::get<AppId>(filter.value);
        storage.blob.size = static_cast<UINT32>(storage.appId.size());
        storage.blob.data = storage.appId.data();
        condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        condition.conditionValue.byteBlob = &storage.blob;
        return true;
    case GuardField::InterfaceIndex:
        condition.fieldKey = kConditionInterfaceIndex;
        condition.conditionValue.type = FWP_UINT32;
        condition.conditionValue.uint32 = std::get<std::uint32_t>(filter.value);
        return true;
    case GuardField::LocalAddress:
        condition.fieldKey = kConditionIpLocalAddress;
        if (const auto *ipv4 = std::get_if<std::uint32_t>(&filter.value)) {
            condition.conditionValue.type = FWP_UINT32;
            condition.conditionValue.uint32 = *ipv4;
        } else {
            const Ipv6Address &ipv6 = std::get<Ipv6Address>(filter.value);
            std::copy(ipv6.begin(), ipv6.end(), storage.array16.byteArray16);
            condition.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
            condition.conditionValue.byteArray16 = &storage.array16;
        }
        return true;
    case GuardField::RemoteAddress:
        condition.fieldKey = kConditionIpRemoteAddress;
        if (const auto *range = std::get_if<Ipv4Range>(&filter.value)) {
            storage.v4.addr = range->address;
            storage.v4.mask = range->mask;
            condition.conditionValue.type = FWP_V4_ADDR_MASK;
            condition.conditionValue.v4AddrMask = &storage.v4;
        } else {
            const Ipv6Range &range6 = std::get<Ipv6Range>(filter.value);
            std::copy(range6.address.begin(), range6.address.end(), storage.v6.addr);
            storage.v6.prefixLength = range6.prefixLength;
            condition.conditionValue.type = FWP_V6_ADDR_MASK;
            condition.conditionValue.v6AddrMask = &storage.v6;
        }
        return true;
    case GuardField::Protocol:
        condition.fieldKey = kConditionIpProtocol;
        condition.conditionValue.type = FWP_UINT8;
        condition.conditionValue.uint8 = std::get<std::uint8_t>(filter.value);
        return true;
    }
    return false;
}

} // namespace

GuardInstallResult WfpGuardBackend::install(const GuardRequest &request)
{
    GuardPlanInput input;
    input.blockAll = request.blockAll;
    if (!request.device.empty()) {
        std::uint32_t index = 0;
        const NativeError error = interfaceIndexOf(toWide(request.device), index);
        // A missing adapter is an error unless everything is to be blocked. With blockAll the
        // index becomes 0, which stands for no tunnel: the address reads below are skipped and the
        // plan is made without an adapter.
        if (error != kSuccess && !request.blockAll) {
            return { error, nullptr };
        }
        input.tunInterfaceIndex = error == kSuccess ? index : 0;
    } else if (!request.blockAll) {
        return { kErrorInvalidParameter, nullptr };
    }
    if (const NativeError error = applicationId(request.corePath, input.coreAppId); error != kSuccess) {
        return { error, nullptr };
    }
    if (!request.extraProgram.empty()) {
        AppId extra;
        if (const NativeError error = applicationId(request.extraProgram, extra); error != kSuccess) {
            return { error, nullptr };
        }
        input.extraAppId = std::move(extra);
    }
    if (input.tunInterfaceIndex != 0) {
        if (const NativeError error = unicastIpv4Addresses(input.tunInterfaceIndex, input.tunIpv4Addresses);
            error != kSuccess) {
            return { error, nullptr };
        }
        if (const NativeError error = unicastIpv6Addresses(input.tunInterfaceIndex, input.tunIpv6Addresses);
            error != kSuccess) {
            return { error, nullptr };
        }
    }
    // The lookups are done before the engine is opened, so a failure up to here has nothing to
    // undo.
    const std::vector<PlannedFilter> plan = planGuardFilters(input);

    std::wstring displayName = toWide(kGuardDisplayName);
    FWPM_SESSION0 session {};
    session.displayData.name = displayName.data();
    session.flags = kWfpSessionFlagDynamic;
    HANDLE rawEngine = nullptr;
    if (const DWORD error = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &rawEngine);
        error != ERROR_SUCCESS) {
        return { error, nullptr };
    }
    UniqueEngine engine(rawEngine);
    // The filters take effect together at the commit, so no connection meets half of the plan.
    if (const DWORD error = ::FwpmTransactionBegin0(engine.get(), 0); error != ERROR_SUCCESS) {
        return { error, nullptr };
    }
    // Every failure from here on aborts the transaction; closing the new session then leaves nothing behind.
    const auto abort = [&](DWORD error) -> GuardInstallResult {
        ::FwpmTransactionAbort0(engine.get());
        return { error, nullptr };
    };

    GUID sublayerKey {};
    // A fresh key for each install keeps two sessions from colliding on one sublayer. A UUID
    // unique only to this computer is enough, because the key is used in the local engine.
    if (const RPC_STATUS status = ::UuidCreate(&sublayerKey); status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        return abort(static_cast<DWORD>(status));
    }
    FWPM_SUBLAYER0 sublayer {};
    sublayer.subLayerKey = sublayerKey;
    sublayer.displayData.name = displayName.data();
    // The highest 16-bit weight, which puts this sublayer ahead of those with lower weights.
    sublayer.weight = 0xFFFF;
    if (const DWORD error = ::FwpmSubLayerAdd0(engine.get(), &sublayer, nullptr); error != ERROR_SUCCESS) {
        return abort(error);
    }
    for (const PlannedFilter &planned : plan) {
        ConditionStorage storage;
        FWPM_FILTER_CONDITION0 condition {};
        FWPM_FILTER0 filter {};
        filter.displayData.name = displayName.data();
        filter.layerKey = planned.layer == GuardLayer::ConnectV4 ? kLayerAleAuthConnectV4 : kLayerAleAuthConnectV6;
        filter.subLayerKey = sublayerKey;
        // An 8-bit weight picks one of the platform's ranges from 0 to 15, and higher ones are
        // evaluated first within the sublayer. Which of two matching filters goes first thus comes
        // from the plan's weights, not from the order of adding.
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = planned.weight;
        // Without a condition the count stays 0 and the filter matches every connection of its
        // layer.
        if (describeCondition(planned, condition, storage)) {
            filter.numFilterConditions = 1;
            filter.filterCondition = &condition;
        }
        filter.action.type = planned.action == GuardAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        if (const DWORD error = ::FwpmFilterAdd0(engine.get(), &filter, nullptr, nullptr); error != ERROR_SUCCESS) {
            return abort(error);
        }
    }
    if (const DWORD error = ::FwpmTransactionCommit0(engine.get()); error != ERROR_SUCCESS) {
        return abort(error);
    }
    // From here the session owns the engine: a caller that drops the result lifts the guard at
    // once.
    return { kSuccess, std::make_unique<WfpSession>(std::move(engine)) };
}

// Uses no guard session, so it can be asked before as well as after install.
bool WfpGuardBackend::isTunReady(const std::u16string &device)
{
    return isTunReadyOn(toWide(device));
}

} // namespace vesk::runner::native::windows_impl
