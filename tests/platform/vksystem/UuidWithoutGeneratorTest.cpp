// With only OpenSSL's null provider loaded there is no random generator: a UUID
// must then be refused (the empty text), never drawn from a weaker source. Run as
// a program of its own, since the provider choice holds for the whole process.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "vksystem/vkSystemUtils.h"

TEST(SystemUtilsWithoutGenerator, NoUuidWithoutTheSystemsGenerator) {
  // Loading a provider explicitly before the first use keeps the default one out.
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "null");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(vk::vkSystemUtils::CreateUuid(false), "");
  EXPECT_EQ(vk::vkSystemUtils::CreateUuid(true), "");
  OSSL_PROVIDER_unload(provider);
}
