#!/bin/bash
# operations_test.sh PACKAGES BASE: boots two hosts that know each other by name, and does on them what
# docs/operations.md says: every block of commands in it, each below a line "<!-- run: NAME -->".
# PACKAGES has the Debian packages, BASE is a minimal Debian tree, which is not changed. Needs root and a
# Debian mirror.
# shellcheck source-path=SCRIPTDIR source=hosts.sh
source "$(dirname "$0")/hosts.sh"
DOCUMENT=operations.md

connect() {
  ip link add eth0 netns "${process[mail1]}" type veth peer name eth0 netns "${process[mail2]}"
  in_host mail1 ip addr add 10.99.0.1/24 dev eth0
  in_host mail2 ip addr add 10.99.0.2/24 dev eth0
  in_host mail1 ip link set eth0 up
  in_host mail2 ip link set eth0 up
}

echo "== two hosts with the packages"
install=$(block install)$'\n'$(block postgresql-install)
make_layer "$install"
"$here/raise_version.sh" "$packages" "$WORK/layer/root/newer" 9.0.0
boot mail1
boot mail2
wait_for mail1
wait_for mail2
connect

# What a mail server would do.
deliver='deliver() {  # NAME OWNER MESSAGE
  mkdir -p "/var/spool/quillon/local/$1"/{cur,new,tmp}
  echo hello >"/var/spool/quillon/local/$1/cur/$3"
  chown -R "$2" "/var/spool/quillon/local/$1"
}'
limits='quillonctl user list --json | grep -E "\"(limit|name|quota|warning)\""; quillonctl group list --json'
same_limits() {  # FILE: the limits of mail1 are as they were when the file was made
  on mail1 <<<"$limits"
  diff "$1" "$WORK/output" || fail "the limits are not what they were"
}

echo "== install, configure, the first report"
for host in mail1 mail2; do
  does "$host" spool virtual-users
  on "$host" <<<"$deliver; deliver gone 40000:40000 1"
  does "$host" trial-mail first-report
  shows "bob   yes             2G            -     0B  -"
  does "$host" count-timer web-account probe
  shows "https://127.0.0.1:5001 answers"
done

echo "== several hosts"
does mail2 fingerprint
fingerprint=$(cat "$WORK/output")
in_host mail2 cat /root/boss-password | in_host mail1 bash -c 'umask 077; cat >/root/mail2-password'
does mail1 trust
shows "$fingerprint"
does mail1 join token monitor-account

echo "== every day"
does mail1 bulk ownerless watch log

echo "== backup and restore"
on mail1 <<<'quillonctl user set-quota --limit 0 --warning 0 ann; quillonctl privilege revoke bob'
on mail1 <<<"$limits"
cp "$WORK/output" "$WORK/limits"
does mail1 backup
on mail1 <<<'quillonctl user clear-quota ann; quillonctl group clear-quota sales; rm -r /etc/quillon
  redis-cli flushall; systemctl stop quillon-webapid; rm -r /var/lib/quillon/webapid'
does mail1 restore
same_limits "$WORK/limits"
on mail1 <<<'quillonctl privilege list; quillonctl host status mail2 --account boss --password-file /root/mail2-password
  for _ in $(seq 50); do ! quillonctl host probe 127.0.0.1:5001 || exit 0; sleep 0.1; done; exit 1'
shows "bob"

echo "== upgrade, and back"
starts() { in_host mail1 journalctl --no-pager -u quillon-webapid | grep -c Started; }
on mail1 <<<'sed -i "s/^#session_lifetime = .*/session_lifetime = 900/" /etc/quillon/mailserver.toml'
before=$(starts)
sleep 1  # backups have the names of seconds
does mail1 upgrade
[ "$(starts)" = $((before + 1)) ] || fail "the web server was started $(($(starts) - before)) times"
on mail1 <<<'dpkg-query -W quillon-webapid; grep "^session_lifetime" /etc/quillon/mailserver.toml
  grep version /etc/quillon/mailserver.toml.dpkg-dist; systemctl is-active quillon-webapid'
shows "9.0.0"
same_limits "$WORK/limits"
does mail1 downgrade
same_limits "$WORK/limits"
on mail1 <<<'systemctl is-active quillon-webapid'

echo "== from SQLite to PostgreSQL"
# Of a number without an account, and with a limit that has no warning.
on mail1 <<<'sqlite3 /var/lib/quillon/quota.db "INSERT INTO user_limit VALUES (4000000000, '"'o,\"x\"', '18446744073709551615'"')"'
does mail1 postgresql-database postgresql-stop postgresql-switch postgresql-copy postgresql-compare
[ "$(cat "$WORK/output")" = "the same" ] || fail "$(cat "$WORK/output")"
same_limits "$WORK/limits"
does mail1 postgresql-start
on mail1 <<<'quillonctl --host 127.0.0.1 --account boss --password-file /root/boss-password group list
  sleep 1; quillon-backup
  quillonctl user clear-quota ann; quillonctl group clear-quota sales'
does mail1 restore-postgresql
same_limits "$WORK/limits"

echo "== a second host with the same PostgreSQL"
# The certificate that the database server's package makes is for the name that the host had then.
on mail1 <<<'make-ssl-cert generate-default-snakeoil --force-overwrite'
listen=$(block postgresql-listen)
on mail1 <<<"${listen/192.0.2.2/10.99.0.2}"
in_host mail1 cat /etc/ssl/certs/ssl-cert-snakeoil.pem | in_host mail2 tee /etc/quillon/postgresql.pem >"$WORK/output"
url=$(grep -o -m 1 'postgresql://quillon:PASSWORD@mail1/[^`]*' "$here/../../docs/operations.md")
url=${url/PASSWORD/$(in_host mail1 sed 's/.*quillon:\(.*\)@.*/\1/' /root/quota-store)}
echo "store = \"${url/FILE//etc/quillon/postgresql.pem}\"" | in_host mail2 tee /root/quota-store >"$WORK/output"
does mail2 postgresql-switch
on mail2 <<<"$limits"
diff "$WORK/limits" "$WORK/output" || fail "the second host has other limits"

echo "== Redis with a password"
does mail2 redis-password
on mail2 <<<'quillonctl usage count; quillonctl user show; ! redis-cli get ann/quota/storage | grep -q 6'
shows "ann   yes"

echo "== removal"
does mail1 remove
on mail1 <<<'ls -d /usr/bin/quillonctl /usr/sbin/quillon-webapid /etc/quillon/mailserver.toml /etc/systemd/system/quillon* || true
  systemctl list-unit-files --no-legend "quillon*" || true; ls /var/lib/quillon/quota.db /etc/quillon/passwd'
[ "$(grep -v '^ls: cannot access' "$WORK/output" | sort)" = "/etc/quillon/passwd
/var/lib/quillon/quota.db" ] || fail "this is left: $(cat "$WORK/output")"

all_blocks_were_run
echo "== all is well"
