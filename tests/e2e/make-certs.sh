#!/usr/bin/env bash
# Makes a throwaway CA and the three certificates an end-to-end run needs:
# the directory's (StartTLS), the telemetry server's, and the agent's own client identity.
# Usage: make-certs.sh OUTDIR DIRECTORY_HOST TELEMETRY_HOST AGENT_NAME
set -euo pipefail
out=${1:?} dir_host=${2:?} ts_host=${3:?} agent=${4:?}
mkdir -p "$out"
cd "$out"
q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Telemetry Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign

issue() {  # name cn san extended-key-usage
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$3" "$4" > "$1.ext"
  q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
  rm -f "$1.csr" "$1.ext"
}
issue directory "$dir_host" "DNS:$dir_host" serverAuth
issue telemetry "$ts_host" "DNS:$ts_host" serverAuth
issue agent "$agent" "DNS:$agent" clientAuth,serverAuth
chmod 0644 ./*.key

# For the broken sites of `telemetry-agentctl check`: the agent's certificate already expired, and
# a CA that issued nothing the site uses.
cat > expired.cnf <<'CNF'
[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
default_md = sha256
policy = p
serial = serial
[p]
commonName = supplied
CNF
: > index.txt
echo 01 > serial
q openssl req -new -key agent.key -out agent-expired.csr -subj "/CN=$agent"
q openssl ca -batch -notext -config expired.cnf -cert ca.pem -keyfile ca.key -in agent-expired.csr \
  -out agent-expired.pem -startdate 20200101000000Z -enddate 20200102000000Z
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=Other Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
rm -f expired.cnf index.txt* serial* agent-expired.csr 01.pem
chmod 0644 ./*.key
