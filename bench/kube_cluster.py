"""etcd and a real kube-apiserver on free loopback ports, for the benchmarks, set up as the tests'
fixture does (tests/testlib/kube_api_server.cc): a test CA and a server certificate for 127.0.0.1
made with the openssl command, two static tokens (the admin's, in system:masters, and the user
"dashsync"'s, in no group), RBAC, service-account keys. The admin's requests go over HTTPS with the
test CA on one kept-alive connection. Standard library only; every process started is stopped by
its pid (and dies with this one: setpriv --pdeathsig, when there is one)."""
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

READER_RULES = [{"apiGroups": [""], "resources": ["configmaps"], "verbs": ["list", "watch"]}]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def api_server_binary():
    """DASHSYNC_KUBE_APISERVER, else the path scripts/kube-apiserver prints (it builds the server
    once per machine, then answers at once)."""
    named = os.environ.get("DASHSYNC_KUBE_APISERVER")
    if named:
        return named
    out = subprocess.run([os.path.join(ROOT, "scripts", "kube-apiserver")], stdout=subprocess.PIPE, text=True,
                         check=True)
    return out.stdout.strip().splitlines()[-1]


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(d, ip="127.0.0.1"):
    """ca.crt, server.crt and server.key (P-256) in d, the server's for IP:ip; the service
    account's key pair."""
    p = lambda name: os.path.join(d, name)
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("ca.key"))
    openssl("req", "-x509", "-new", "-key", p("ca.key"), "-subj", "/CN=dashsync bench CA", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", p("ca.crt"))
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("server.key"))
    openssl("req", "-new", "-key", p("server.key"), "-subj", "/CN=dashsync bench server", "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s\n"
                "authorityKeyIdentifier=keyid:always\n" % ip)
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
            "-days", "2", "-extfile", p("server.ext"), "-out", p("server.crt"))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p("service-account.key"))
    openssl("pkey", "-in", p("service-account.key"), "-pubout", "-out", p("service-account.pub"))


class KubeCluster:
    def __init__(self, state_dir, binary=None):
        self.dir = state_dir
        self.binary = binary or api_server_binary()
        self.host = "127.0.0.1"
        self.procs = []
        self.conn = None
        make_certificates(self.dir, self.host)
        self.ca_file = self.path("ca.crt")
        self.admin_token = secrets.token_hex(16)
        self.user_token = secrets.token_hex(16)  # the user "dashsync"'s
        with open(self.path("tokens.csv"), "w") as f:
            f.write("%s,admin,uid-admin,system:masters\n%s,dashsync,uid-dashsync\n" % (self.admin_token,
                                                                                      self.user_token))
        self.etcd_port = free_port()
        self.port = free_port()
        client = "http://127.0.0.1:%d" % self.etcd_port
        peer = "http://127.0.0.1:%d" % free_port()
        self.etcd = self.spawn(["etcd", "--name=default", "--data-dir=" + self.path("etcd"),
                                "--listen-client-urls=" + client, "--advertise-client-urls=" + client,
                                "--listen-peer-urls=" + peer, "--initial-advertise-peer-urls=" + peer,
                                "--initial-cluster=default=" + peer, "--log-level=warn"], "etcd.log")
        self.apiserver = self.spawn(
            [self.binary, "--etcd-servers=" + client, "--bind-address=" + self.host,
             "--advertise-address=" + self.host, "--secure-port=%d" % self.port, "--insecure-port=0",
             "--cert-dir=" + self.path("certs"), "--tls-cert-file=" + self.path("server.crt"),
             "--tls-private-key-file=" + self.path("server.key"), "--token-auth-file=" + self.path("tokens.csv"),
             "--authorization-mode=RBAC", "--service-account-key-file=" + self.path("service-account.pub"),
             "--service-account-signing-key-file=" + self.path("service-account.key"),
             "--service-account-issuer=https://kubernetes.default.svc", "--service-cluster-ip-range=10.96.0.0/24",
             "--profiling=false"], "apiserver.log")
        self.context = ssl.create_default_context(cafile=self.ca_file)
        self.wait_ready()

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, args, log):
        setpriv = shutil.which("setpriv")
        if setpriv:
            args = [setpriv, "--pdeathsig", "KILL", "--"] + args
        with open(self.path(log), "wb") as out:
            p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def log_tail(self, name, size=4000):
        with open(self.path(name), "rb") as f:
            return f.read()[-size:].decode(errors="replace")

    def wait_ready(self):
        deadline = time.monotonic() + 60
        last = None
        while time.monotonic() < deadline:
            for p, name in ((self.etcd, "etcd"), (self.apiserver, "kube-apiserver")):
                if p.poll() is not None:
                    raise SystemExit("%s ended before the API server was ready:\n%s\n%s" % (
                        name, self.log_tail("apiserver.log"), self.log_tail("etcd.log", 2000)))
            try:
                last = self.request("GET", "/readyz")
                if last[0] == 200:
                    return
            except (OSError, http.client.HTTPException) as e:
                last = e
                self.conn = None
            time.sleep(0.2)
        raise SystemExit("the API server was not ready within 60 s (%s):\n%s" % (last, self.log_tail("apiserver.log")))

    def request(self, method, path, body=None, token=None):
        """One request on the kept-alive connection, as the admin unless `token` is given: (status,
        parsed JSON or the text)."""
        headers = {"Authorization": "Bearer " + (token or self.admin_token), "Accept": "application/json"}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=60)
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                text = r.read()
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        try:
            return r.status, json.loads(text)
        except ValueError:
            return r.status, text.decode(errors="replace")

    def admin(self, method, path, body=None, ok=(200, 201)):
        status, answer = self.request(method, path, body)
        if status not in ok:
            raise SystemExit("%s %s: %d %s" % (method, path, status, str(answer)[:2000]))
        return answer

    def create_namespace(self, name):
        self.admin("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}})

    def grant_reader(self, ns, user="dashsync"):
        """Lets `user` list and watch the ConfigMaps of ns (a Role and a RoleBinding there), in
        effect when this returns."""
        rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/" + ns
        self.admin("POST", rbac + "/roles", {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role",
                                             "metadata": {"name": "configmap-reader"}, "rules": READER_RULES},
                   ok=(201, 409))
        self.admin("POST", rbac + "/rolebindings",
                   {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "RoleBinding",
                    "metadata": {"name": "configmap-reader-" + user},
                    "subjects": [{"kind": "User", "name": user, "apiGroup": "rbac.authorization.k8s.io"}],
                    "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role", "name": "configmap-reader"}},
                   ok=(201, 409))
        review = {"apiVersion": "authorization.k8s.io/v1", "kind": "SubjectAccessReview",
                  "spec": {"user": user, "groups": ["system:authenticated"],
                           "resourceAttributes": {"namespace": ns, "verb": "watch", "resource": "configmaps"}}}
        deadline = time.monotonic() + 10
        while not self.admin("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review)["status"].get(
                "allowed"):
            if time.monotonic() > deadline:
                raise SystemExit("%s may still not watch the ConfigMaps of %s 10 s after the grant" % (user, ns))
            time.sleep(0.05)

    def service_account_dir(self, d, ns):
        """A directory as the service reads it: token (the user "dashsync"'s), ca.crt, namespace."""
        os.makedirs(d, exist_ok=True)
        for name, text in (("token", self.user_token + "\n"), ("namespace", ns + "\n")):
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        shutil.copy(self.ca_file, os.path.join(d, "ca.crt"))
        return d

    @staticmethod
    def config_map(ns, name, data, labels=None):
        return {"apiVersion": "v1", "kind": "ConfigMap",
                "metadata": {"name": name, "namespace": ns, "labels": labels or {}}, "data": data}

    def create_config_map(self, cm):
        return self.admin("POST", "/api/v1/namespaces/%s/configmaps" % cm["metadata"]["namespace"], cm)

    def replace_config_map(self, cm):
        """Replaces the whole object (no resourceVersion: an unconditional update)."""
        m = cm["metadata"]
        return self.admin("PUT", "/api/v1/namespaces/%s/configmaps/%s" % (m["namespace"], m["name"]), cm)

    def stop(self):
        if self.conn is not None:
            self.conn.close()
        for p in reversed(self.procs):  # the API server first, then etcd
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=5)
