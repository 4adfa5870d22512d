#pragma once
// This end's TLS material as the registration store holds it.
#include "agent/registration/registration_store.h"
#include "agent/tls/tls_configs.h"
#include "common/error.h"

namespace bm::agent {

// The three texts from the registration store; fails naming the first one that is
// missing (the private key also when it cannot be decrypted).
Result<EndTlsMaterial> end_tls_material(const EndRegistrationManager& store);

}  // namespace bm::agent
