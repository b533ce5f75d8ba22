"""Fixed settings of the local test servers, in one place.

The keys below are made-up credentials of throw-away servers that listen on 127.0.0.1 only;
they protect nothing. Tests read them from the server description files, never from here.
"""

import os

HOST = "127.0.0.1"
REGION = "us-east-1"

# moto checks no signature: any pair works; these are what tests are handed.
MOTO_ACCESS_KEY = "QVMOTOTESTACCESSKEY0"
MOTO_SECRET_KEY = "qvMotoTestSecretKey0000000000000000000000"

# Ceph RGW verifies SigV4 for real with this pair.
RGW_USER = "qv-tester"
RGW_ACCESS_KEY = "QVRGWTESTACCESSKEY00"
RGW_SECRET_KEY = "qvRgwTestSecretKey00000000000000000000000"
RGW_ROLE_NAME = "qv-test-role"
# A second user, allowed every S3 action but the delete of a version (a user policy): another
# client of the first user's buckets, and a user that may delete objects but not their versions.
RGW_LIMITED_USER = "qv-limited"
RGW_LIMITED_ACCESS_KEY = "QVRGWLIMITEDKEY00000"
RGW_LIMITED_SECRET_KEY = "qvRgwLimitedSecret0000000000000000000000"
RGW_STS_KEY = "qvtestststkey016"  # exactly 16 characters, as RGW requires
RGW_DNS_NAME = "localhost"  # virtual-host style: http://<bucket>.localhost:<port>

# RAM cap of the memory-backed OSD (bytes); benchmarks may raise it.
RGW_MEMSTORE_BYTES = int(os.environ.get("QV_RGW_MEMSTORE_BYTES", str(5 << 30)))

# Every server and proxy stops by itself after this many seconds if nobody stopped it.
LIFETIME_SECONDS = int(os.environ.get("QV_TEST_SERVER_LIFETIME", "2700"))
PROXY_LIFETIME_SECONDS = int(os.environ.get("QV_TEST_PROXY_LIFETIME", "1200"))

# Environment variable naming the folder that holds <kind>.json / <kind>.env.
SERVERS_DIR_ENV = "QV_TEST_SERVERS_DIR"
