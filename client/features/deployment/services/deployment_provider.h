#pragma once

#include "client/core/state/provider.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/deployment/services/deployment_service.h"

// The app's one deployment service over the credential store; its stored list starts loading when the
// provider is first read. Disposed with the container.
namespace vesk::deployment {

inline const Provider<DeploymentService> deploymentProvider { "deployment",
    [](ProviderContainer &container) {
        std::shared_ptr<SecureStorage> storage = container.read(secureStorageProvider);
        DeploymentService::ReadStore read = [storage]() { return storage->readDeployments(); };
        DeploymentService::WriteStore write
            = [storage](QString text) { return storage->writeDeployments(std::move(text)); };
        auto service = std::make_shared<DeploymentService>(read, write);
        auto loading = service->load();
        QCoro::connect(std::move(loading), service.get(), [] {});
        return service;
    } };

} // namespace vesk::deployment
