"""Proves the test harness: both servers run, the fault proxy forwards and injects faults,
its request log is readable, and RGW checks signatures for real."""

import unittest
import urllib.request

import botocore.exceptions

import qvtest
from qvtest import sigv4


class ThroughProxy:
    """Run against each server kind; the subclasses name it."""
    kind = ""

    @classmethod
    def setUpClass(cls):
        cls.srv = qvtest.server(cls.kind)
        cls.proxy = qvtest.FaultProxy(cls.srv)
        cls.s3 = cls.proxy.server().client("s3")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()

    def setUp(self):
        self.proxy.clear_rules()
        self.proxy.clear_log()

    def test_bucket_created_through_proxy_and_logged(self):
        bucket = qvtest.unique_name("smoke")
        self.s3.create_bucket(Bucket=bucket)
        names = [b["Name"] for b in self.s3.list_buckets()["Buckets"]]
        self.assertIn(bucket, names)
        # The bucket is really on the server, not only in the proxy's view.
        direct = self.srv.client("s3")
        direct.head_bucket(Bucket=bucket)
        log = self.proxy.log()
        self.assertEqual([(e["method"], e["path"], e["status"]) for e in log],
                         [("PUT", f"/{bucket}", 200), ("GET", "/", 200)])
        self.assertIn("Credential=", log[0]["headers"]["authorization"])
        self.assertNotRegex(log[0]["headers"]["authorization"], "Signature=[0-9a-f]")

    def test_slowdown_injected_once(self):
        bucket = qvtest.unique_name("slow")
        self.s3.create_bucket(Bucket=bucket)
        rid = self.proxy.add_rule({
            "match": {"method": "GET", "query": "list-type=2"}, "nth": 1,
            "action": {"respond": {"status": 503, "code": "SlowDown",
                                   "message": "Please reduce your request rate.",
                                   "headers": {"Retry-After": "1"}}}})
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.s3.list_objects_v2(Bucket=bucket)
        err = cm.exception.response
        self.assertEqual(err["Error"]["Code"], "SlowDown")
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 503)
        self.assertEqual(err["ResponseMetadata"]["HTTPHeaders"]["retry-after"], "1")
        # Only the first matching request fails.
        self.assertEqual(self.s3.list_objects_v2(Bucket=bucket)["KeyCount"], 0)
        statuses = [(e["status"], e["rule"]) for e in self.proxy.log() if e["method"] == "GET"]
        self.assertEqual(statuses, [(503, rid), (200, None)])
        rule = self.proxy.rules()[0]
        self.assertEqual((rule["matched"], rule["fired"]), (2, 1))

    def test_cut_body_and_ignored_range(self):
        bucket = qvtest.unique_name("cut")
        self.s3.create_bucket(Bucket=bucket)
        body = bytes(range(256)) * 64
        self.s3.put_object(Bucket=bucket, Key="data.bin", Body=body)
        self.proxy.add_rule({"match": {"method": "GET", "path": "/data\\.bin$"}, "times": 1,
                             "action": {"cut_body_after": 1000}})
        got = self.s3.get_object(Bucket=bucket, Key="data.bin")
        with self.assertRaises(Exception):
            got["Body"].read()  # boto3 notices the short body
        self.proxy.add_rule({"match": {"method": "GET", "headers": {"Range": "bytes="}},
                             "action": {"ignore_range": True}})
        got = self.s3.get_object(Bucket=bucket, Key="data.bin", Range="bytes=10-19")
        self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 200)
        self.assertEqual(got["Body"].read(), body)

    def test_corrupt_and_change_before_forwarding(self):
        bucket = qvtest.unique_name("mut")
        self.s3.create_bucket(Bucket=bucket)
        self.s3.put_object(Bucket=bucket, Key="k", Body=b"original content")
        self.proxy.add_rule({"match": {"method": "GET", "path": "/k$"}, "nth": 1,
                             "action": {"corrupt": {"offset": 0, "length": 2}}})
        self.assertEqual(self.s3.get_object(Bucket=bucket, Key="k")["Body"].read(),
                         bytes([ord("o") ^ 0xFF, ord("r") ^ 0xFF]) + b"iginal content")
        self.proxy.add_rule({"match": {"method": "GET", "path": "/k$"}, "nth": 1,
                             "action": {"mutate": {"body": "replaced"}}})
        self.assertEqual(self.s3.get_object(Bucket=bucket, Key="k")["Body"].read(),
                         b"replaced")
        entry = [e for e in self.proxy.log() if e["rule"] is not None][-1]
        self.assertEqual(entry["mutate_status"], 200)

    def test_close_before_forwarding_and_redirect_headers(self):
        bucket = qvtest.unique_name("close")
        self.proxy.add_rule({"match": {"method": "PUT"}, "nth": 1,
                             "action": {"close": "before"}})
        self.proxy.add_rule({"match": {"method": "HEAD"}, "nth": 1,
                             "action": {"respond": {"status": 301, "headers": {
                                 "x-amz-bucket-region": "eu-west-1"}}}})
        with self.assertRaises(botocore.exceptions.HTTPClientError):
            self.s3.create_bucket(Bucket=bucket)
        self.s3.create_bucket(Bucket=bucket)  # the rule fired once
        # A raw request: boto3 would follow the region hint by itself.
        status, headers, _ = sigv4.request(self.proxy.endpoint, "HEAD", f"/{bucket}",
                                           access_key=self.srv.access_key,
                                           secret_key=self.srv.secret_key)
        self.assertEqual((status, headers["x-amz-bucket-region"]), (301, "eu-west-1"))
        self.assertEqual([e["status"] for e in self.proxy.log()],
                         ["closed-before", 200, 301])


class MotoThroughProxy(ThroughProxy, unittest.TestCase):
    kind = "moto"


class RgwThroughProxy(ThroughProxy, unittest.TestCase):
    kind = "rgw"

    def test_wrong_secret_refused(self):
        bad = self.proxy.server().client("s3", secret_key="not-the-secret")
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            bad.list_buckets()
        self.assertEqual(cm.exception.response["Error"]["Code"], "SignatureDoesNotMatch")
        self.assertEqual(self.proxy.log()[-1]["status"], 403)

    def test_assume_role(self):
        sts = self.srv.client("sts")
        creds = sts.assume_role(RoleArn=self.srv.role_arn,
                                RoleSessionName="smoke")["Credentials"]
        import boto3
        s3 = boto3.client("s3", endpoint_url=self.srv.endpoint, region_name=self.srv.region,
                          aws_access_key_id=creds["AccessKeyId"],
                          aws_secret_access_key=creds["SecretAccessKey"],
                          aws_session_token=creds["SessionToken"])
        bucket = qvtest.unique_name("role")
        s3.create_bucket(Bucket=bucket)
        self.assertEqual(s3.get_bucket_location(Bucket=bucket)["LocationConstraint"],
                         "us-east-1")


class Launchers(unittest.TestCase):
    def test_servers_listen_on_loopback_only(self):
        for kind in ("moto", "rgw"):
            srv = qvtest.server(kind)
            self.assertTrue(srv.endpoint.startswith("http://127.0.0.1:"), srv.endpoint)
            self.assertTrue(srv.raw["watchdog"]["pid"] > 0)

    def test_raw_signed_request_and_proxy_control_errors(self):
        srv = qvtest.server("rgw")
        status, _, _ = sigv4.request(srv.endpoint, "GET", "/", access_key=srv.access_key,
                                     secret_key=srv.secret_key, region=srv.region)
        self.assertEqual(status, 200)
        with qvtest.FaultProxy(srv) as proxy:
            with self.assertRaises(urllib.error.HTTPError) as cm:
                proxy.add_rule({"action": {"explode": True}})
            self.assertEqual(cm.exception.code, 400)


if __name__ == "__main__":
    unittest.main(verbosity=2)
