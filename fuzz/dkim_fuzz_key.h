// The fixed key of the DKIM fuzz harnesses: an RSA-2048 public key (its
// private half is not kept) and a message signed with it as
// "fz._domainkey.example.com" (relaxed/relaxed, rsa-sha256, no expiry).
#ifndef ORLINDE_FUZZ_DKIM_FUZZ_KEY_H_
#define ORLINDE_FUZZ_DKIM_FUZZ_KEY_H_

// The Base64 SubjectPublicKeyInfo.
static const char kFuzzP[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAz9yA7XkUrEXH4brqOFuf2H00EUn4wqV5"
    "Gj87nGiRpnR8Bb9FEAKd387eC6ZkjpDwcNX5f2av1ajPqdInbkIZ7BPvDpxIYgXVqP4YaZFDLCR9"
    "SfzOHsu9rp0eBKTJNFWxLSZnGRWQ0I5KYgNEBwYGks3zeYb7TtnHQfZwCfL0rac+rzl0e6oXmOQY"
    "/uUoeay8A4sHR1Essj6KcmXW3A5roAAtoogD4yJglLey3vdt0CMmr/jVwIgcON/iEmRDIEE7DjRf"
    "CyY5VMLt5JRdmZr+9751ag3I15DplousAfkzoktiGLMBITfAkdkaHQR3q+SGYboofTrXWs5yBF9h"
    "0DMzXwIDAQAB";

// The p= value must stay the same text as kFuzzP, since the key record harness searches for kFuzzP
// in any record that verifies. The pieces join without whitespace, and users pass sizeof minus 1
// to leave out the final NUL.
static const char kFuzzRecord[] =
    "v=DKIM1; k=rsa; p="
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAz9yA7XkUrEXH4brqOFuf2H00EUn4wqV5"
    "Gj87nGiRpnR8Bb9FEAKd387eC6ZkjpDwcNX5f2av1ajPqdInbkIZ7BPvDpxIYgXVqP4YaZFDLCR9"
    "SfzOHsu9rp0eBKTJNFWxLSZnGRWQ0I5KYgNEBwYGks3zeYb7TtnHQfZwCfL0rac+rzl0e6oXmOQY"
    "/uUoeay8A4sHR1Essj6KcmXW3A5roAAtoogD4yJglLey3vdt0CMmr/jVwIgcON/iEmRDIEE7DjRf"
    "CyY5VMLt5JRdmZr+9751ag3I15DplousAfkzoktiGLMBITfAkdkaHQR3q+SGYboofTrXWs5yBF9h"
    "0DMzXwIDAQAB";

// The signature covers From, To, Subject and, through bh=, the body, so changing the wording of
// any of them stops the message verifying. With no private key to sign again, a new message needs
// a new key pair, and kFuzzP and kFuzzRecord must be replaced with it. The folds inside b= are
// harmless because whitespace there is ignored.
static const char kFuzzSigned[] =
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=fz;\r\n"
    "\tt=1797515374; bh=GVz/CG5ZsAtKynLk6yzbqFfB4F5h3X5ZmXt9rc6jZRI=;\r\n"
    "\th=From:To:Subject;\r\n"
    "\tb=x7keU495QPioeiAGoPsPkO9ii2qKe05q161/esTMuYVv3z+jdtkRnn1ygmlCeVRRA\r\n"
    "\t 4vK+Pb/8NWL6ga4bFhCJmYVtHdONPQIJABm4skJM8YexaXfl1H8IET5vwPr8A2/7Fh\r\n"
    "\t WWDsEgJSpnasAnRBl0cY1Sy8Z+gkxPBr/YSg4GfnbtR7KvRysd+98UtM2bIKrcEYPs\r\n"
    "\t 1r4E8Oe5FfFbOkWxWR3AsyfYfI5u69byc1CEBwdW7l3nzzdTNWyoaT4rGWeQdRWt1r\r\n"
    "\t u7RvovtvXQasItQudeOste3S8gLyuBEcn48wl3vNw3RmPbEbmIFRId4rVd/OcdzR2U\r\n"
    "\t v0MSAKxcIBa5w==\r\n"
    "From: Fuzz <fuzz@example.com>\r\n"
    "To: a@example.org\r\n"
    "Subject: seed\r\n"
    "\r\n"
    "body line\r\n";

#endif  // ORLINDE_FUZZ_DKIM_FUZZ_KEY_H_
