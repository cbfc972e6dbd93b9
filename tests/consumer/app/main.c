/* A C program that uses the installed library through its exported header only: the
 * version, the default configuration, a key pair and a short-authentication code. */
#include <stdio.h>
#include <string.h>

#include <tavik_webrtc.h>

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

int main(void) {
  check(strcmp(tkrtc_version_string(), TKRTC_EXPECTED_VERSION) == 0, "unexpected version");

  tkrtc_config config;
  check(tkrtc_config_default_sized(&config, sizeof config) == TKRTC_OK, "no default configuration");
  check(config.video_codec == TKRTC_CODEC_H264 && config.audio_channels == 2, "wrong defaults");

  uint8_t private_key[32], public_key[32], derived[32];
  check(tkrtc_generate_keypair(private_key, public_key) == TKRTC_OK, "no key pair");
  check(tkrtc_public_key(private_key, derived) == TKRTC_OK, "no public key");
  check(memcmp(public_key, derived, sizeof derived) == 0, "public keys differ");

  uint8_t sas_input[32] = {1, 2, 3};
  char code[7];
  check(tkrtc_sas_code(sas_input, code) == TKRTC_OK && strlen(code) == 6, "no code");

  if (failures == 0) printf("consumer: libTavikWebRTC %s works\n", tkrtc_version_string());
  return failures == 0 ? 0 : 1;
}
