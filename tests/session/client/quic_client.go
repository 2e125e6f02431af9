// An independent session client over QUIC (quic-go), written from the wire description alone.
// It runs one scenario against a session server and prints one JSON object with what it saw.
//
//	quic_client SCENARIO -addr 127.0.0.1:PORT -ca cert.pem -token TOKEN [-command CMD] [-stdin TEXT] [-alpn P] [-count N] [-hex H]
//
// Scenarios: run, resume, bench, hello; crowd (N connections that open no stream, then hello);
// flood (Exec the command, then write Stdin records until the server stops taking them for
// 3 s, up to 64 MiB; reports how much it took); stall (Exec the command resumably and never
// read again; runs until killed); stop-resume (Exec the command resumably, read and acknowledge
// its first output record, stop reading until a line comes on the FIFO -gate, close the
// connection with whatever the server sent meanwhile unread, resume from the record seen and
// read to Exit, acknowledging every record; reports the SHA-256 of the whole standard output in
// order, its length and the exit); raw (N connections that each send the record given in hex
// after Hello and report the record answered, or the error, and how the stream ended). The
// client waits for the server as long as it takes: the test's own limits decide when it has
// waited too long.
package main

import (
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func varint(n uint64) []byte {
	var out []byte
	for n >= 0x80 {
		out = append(out, byte(n)|0x80)
		n >>= 7
	}
	return append(out, byte(n))
}

func text(s string) []byte { return append(varint(uint64(len(s))), s...) }

type reader struct {
	d []byte
	i int
}

func (r *reader) varint() uint64 {
	var n uint64
	var shift uint
	for {
		b := r.d[r.i]
		r.i++
		n |= uint64(b&0x7f) << shift
		shift += 7
		if b&0x80 == 0 {
			return n
		}
	}
}

func (r *reader) bytes() []byte {
	n := int(r.varint())
	v := r.d[r.i : r.i+n]
	r.i += n
	return v
}

var names = []string{"Started", "Denied", "Stdin", "StdinEof", "Stdout", "Stderr", "Exit", "Ack",
	"AgentOpen", "AgentData", "AgentClose", "Cancel"}

func decode(d []byte) map[string]interface{} {
	r := &reader{d: d}
	kind := r.varint()
	m := map[string]interface{}{"type": names[kind]}
	switch kind {
	case 0:
		if r.d[r.i] == 1 {
			r.i++
			m["token"] = string(r.bytes())
		} else {
			m["token"] = nil
		}
	case 1:
		m["reason"] = string(r.bytes())
	case 2, 4, 5:
		m["seq"] = r.varint()
		m["data"] = string(r.bytes())
	case 6:
		m["seq"] = r.varint()
		z := r.varint()
		m["code"] = int64(z>>1) ^ -int64(z&1)
	case 3, 7:
		m["seq"] = r.varint()
	}
	return m
}

type conn struct {
	c quic.Connection
	s quic.Stream
}

func (c *conn) send(payload []byte) error {
	hdr := make([]byte, 4)
	binary.BigEndian.PutUint32(hdr, uint32(len(payload)))
	_, err := c.s.Write(append(hdr, payload...))
	return err
}

func (c *conn) recv() ([]byte, error) {
	hdr := make([]byte, 4)
	if _, err := io.ReadFull(c.s, hdr); err != nil {
		return nil, err
	}
	buf := make([]byte, binary.BigEndian.Uint32(hdr))
	_, err := io.ReadFull(c.s, buf)
	return buf, err
}

func (c *conn) msg() (map[string]interface{}, error) {
	b, err := c.recv()
	if err != nil {
		return nil, err
	}
	return decode(b), nil
}

var addr, caFile, token, command, stdin, alpn, hexRecord, gate string
var count int

// The TLS settings of every connection of this process: the session tickets the server gives
// are kept, and a later connection offers the newest to resume its TLS session.
var tlsConfig *tls.Config

// A QUIC connection to the server with its handshake done; no stream yet. An early one may have
// its stream's first bytes sent as early data (0-RTT) when its resumed session allows them.
func connect(ctx context.Context, early bool) (quic.Connection, error) {
	if tlsConfig == nil {
		pem, err := os.ReadFile(caFile)
		if err != nil {
			return nil, err
		}
		pool := x509.NewCertPool()
		pool.AppendCertsFromPEM(pem)
		tlsConfig = &tls.Config{RootCAs: pool, ServerName: "quillmore-transport", NextProtos: []string{alpn},
			ClientSessionCache: tls.NewLRUClientSessionCache(4)}
	}
	config := &quic.Config{KeepAlivePeriod: 15 * time.Second, HandshakeIdleTimeout: time.Minute}
	if early {
		return quic.DialAddrEarlyContext(ctx, addr, tlsConfig, config)
	}
	return quic.DialAddrContext(ctx, addr, tlsConfig, config)
}

func dial() (*conn, map[string]interface{}, error) { return dialing(false) }

func dialing(early bool) (*conn, map[string]interface{}, error) {
	ctx := context.Background()
	qc, err := connect(ctx, early)
	if err != nil {
		return nil, nil, err
	}
	s, err := qc.OpenStreamSync(ctx)
	if err != nil {
		return nil, nil, err
	}
	c := &conn{c: qc, s: s}
	hello := append(append(text(token), text("quic-client")...), text("")...)
	if err := c.send(hello); err != nil {
		return nil, nil, err
	}
	w, err := c.recv()
	if err != nil {
		return nil, nil, err
	}
	r := &reader{d: w}
	welcome := map[string]interface{}{"user": string(r.bytes()), "version": string(r.bytes())}
	return c, welcome, nil
}

func execReq(cmd string, resumable bool) []byte {
	b := append(varint(0), text(cmd)...)
	if resumable {
		return append(b, 1, 0)
	}
	return append(b, 0, 0)
}

func untilExit(c *conn, seen *[]map[string]interface{}) (map[string]interface{}, error) {
	for {
		m, err := c.msg()
		if err != nil {
			return nil, err
		}
		*seen = append(*seen, m)
		if m["type"] == "Exit" || m["type"] == "Denied" {
			return m, nil
		}
	}
}

func run() (interface{}, error) {
	c, welcome, err := dial()
	if err != nil {
		return nil, err
	}
	c.send(execReq(command, false))
	seen := []map[string]interface{}{}
	m, err := c.msg()
	if err != nil {
		return nil, err
	}
	seen = append(seen, m)
	seq := uint64(0)
	if stdin != "" {
		seq++
		c.send(append(append(varint(2), varint(seq)...), text(stdin)...))
	}
	seq++
	c.send(append(varint(3), varint(seq)...))
	last, err := untilExit(c, &seen)
	if err != nil {
		return nil, err
	}
	c.send(append(varint(7), varint(uint64(last["seq"].(uint64)))...))
	c.c.CloseWithError(0, "")
	return map[string]interface{}{"welcome": welcome, "messages": seen}, nil
}

func resume() (interface{}, error) {
	c, began, err := started(true)
	if err != nil {
		return nil, err
	}
	first, err := c.msg()
	if err != nil {
		return nil, err
	}
	c.c.CloseWithError(0, "gone")
	// The new connection offers the first one's session ticket and, when the ticket allows it,
	// sends its Hello and Resume as early data.
	d, _, err := dialing(true)
	if err != nil {
		return nil, err
	}
	t0 := time.Now()
	d.send(append(append(varint(1), text(began["token"].(string))...), varint(0)...))
	restarted, err := d.msg()
	if err != nil {
		return nil, err
	}
	replay, err := d.msg()
	if err != nil {
		return nil, err
	}
	resumeMs := float64(time.Since(t0).Microseconds()) / 1000
	d.send(append(append(varint(2), varint(1)...), text(stdin)...))
	rest := []map[string]interface{}{}
	last, err := untilExit(d, &rest)
	if err != nil {
		return nil, err
	}
	d.send(append(varint(7), varint(last["seq"].(uint64))...))
	state := d.c.ConnectionState().TLS
	d.c.CloseWithError(0, "")
	return map[string]interface{}{"started": began, "first": first, "restarted": restarted,
		"replay": replay, "rest": rest, "resume_ms": resumeMs, "tls_resumed": state.DidResume,
		"early_data": state.Used0RTT}, nil
}

// Runs the command and counts its output bytes until Exit.
func bench() (interface{}, error) {
	c, _, err := dial()
	if err != nil {
		return nil, err
	}
	t0 := time.Now()
	c.send(execReq(command, false))
	total := 0
	digest := sha256.New()
	// One buffer for every record and one deadline for the whole transfer: the client's own
	// allocations and timers are not what is measured.
	hdr := make([]byte, 4)
	buf := make([]byte, 0, 1<<20)
	for {
		if _, err := io.ReadFull(c.s, hdr); err != nil {
			return nil, err
		}
		b := buf[:binary.BigEndian.Uint32(hdr)]
		if _, err := io.ReadFull(c.s, b); err != nil {
			return nil, err
		}
		r := &reader{d: b}
		kind := r.varint()
		if kind == 4 || kind == 5 {
			r.varint()
			out := r.bytes()
			total += len(out)
			digest.Write(out)
		}
		if kind == 6 {
			c.send(append(varint(7), varint(r.varint())...))
			break
		}
	}
	secs := time.Since(t0).Seconds()
	c.c.CloseWithError(0, "")
	return map[string]interface{}{"bytes": total, "seconds": secs, "sha256": hex.EncodeToString(digest.Sum(nil))}, nil
}

// Fills the server's places for unauthenticated connections with connections that never open a
// stream, then dials as a real client would.
func crowd() (interface{}, error) {
	idle := []quic.Connection{}
	for i := 0; i < count; i++ {
		qc, err := connect(context.Background(), false)
		if err != nil {
			return nil, err
		}
		idle = append(idle, qc)
	}
	_, w, err := dial()
	if err != nil {
		return nil, err
	}
	return map[string]interface{}{"welcome": w, "idle": len(idle)}, nil
}

// A session of the command, with its Started read.
func started(resumable bool) (*conn, map[string]interface{}, error) {
	c, _, err := dial()
	if err != nil {
		return nil, nil, err
	}
	c.send(execReq(command, resumable))
	m, err := c.msg()
	if err != nil {
		return nil, nil, err
	}
	return c, m, nil
}

// Writes input the command does not read, as fast as the server takes it.
func flood() (interface{}, error) {
	c, _, err := started(false)
	if err != nil {
		return nil, err
	}
	data := make([]byte, 256<<10)
	written := 0
	for seq := uint64(1); written < 64<<20; seq++ {
		record := append(append(varint(2), varint(seq)...), append(varint(uint64(len(data))), data...)...)
		c.s.SetWriteDeadline(time.Now().Add(3 * time.Second))
		if err := c.send(record); err != nil {
			break
		}
		written += len(data)
	}
	c.c.CloseWithError(0, "")
	return map[string]interface{}{"written": written}, nil
}

// Sends the record after Hello on each of N connections; every answer is read before the
// client closes, and then the stream must end.
func raw() (interface{}, error) {
	record, err := hex.DecodeString(hexRecord)
	if err != nil {
		return nil, err
	}
	replies := []interface{}{}
	for i := 0; i < count; i++ {
		c, _, err := dial()
		if err != nil {
			return nil, err
		}
		c.send(record)
		reply := map[string]interface{}{}
		if m, err := c.msg(); err != nil {
			reply["error"] = err.Error()
		} else {
			reply["reply"] = m
			if _, err := c.recv(); err == io.EOF {
				reply["end"] = "eof"
			} else {
				reply["end"] = fmt.Sprint(err)
			}
		}
		c.c.CloseWithError(0, "")
		replies = append(replies, reply)
	}
	return map[string]interface{}{"replies": replies}, nil
}

func stopResume() (interface{}, error) {
	c, began, err := started(true)
	if err != nil {
		return nil, err
	}
	out := sha256.New()
	size, last := 0, uint64(0)
	// Takes one output record; the exit code once Exit has come.
	take := func(d []byte) (*int64, error) {
		r := &reader{d: d}
		kind := r.varint()
		if kind != 4 && kind != 5 && kind != 6 {
			return nil, fmt.Errorf("unexpected %v", decode(d))
		}
		seq := r.varint()
		if seq != last+1 {
			return nil, fmt.Errorf("record %d after %d", seq, last)
		}
		last = seq
		if kind == 6 {
			z := r.varint()
			code := int64(z>>1) ^ -int64(z&1)
			return &code, nil
		}
		chunk := r.bytes()
		if kind == 4 {
			out.Write(chunk)
			size += len(chunk)
		}
		return nil, nil
	}
	first, err := c.recv()
	if err != nil {
		return nil, err
	}
	if _, err := take(first); err != nil {
		return nil, err
	}
	c.send(append(varint(7), varint(last)...))
	// The command tells when it can write no more (or has written everything).
	line, err := os.ReadFile(gate)
	if err != nil {
		return nil, err
	}
	c.c.CloseWithError(0, "gone")
	d, _, err := dial()
	if err != nil {
		return nil, err
	}
	d.send(append(append(varint(1), text(began["token"].(string))...), varint(last)...))
	restarted, err := d.msg()
	if err != nil {
		return nil, err
	}
	said := string(line)
	for len(said) > 0 && said[len(said)-1] == '\n' {
		said = said[:len(said)-1]
	}
	if restarted["type"] != "Started" {
		return map[string]interface{}{"said": said, "restarted": restarted}, nil
	}
	for {
		m, err := d.recv()
		if err != nil {
			return nil, err
		}
		code, err := take(m)
		if err != nil {
			return nil, err
		}
		d.send(append(varint(7), varint(last)...))
		if code != nil {
			d.c.CloseWithError(0, "")
			return map[string]interface{}{"said": said, "restarted": restarted, "bytes": size,
				"sha256": hex.EncodeToString(out.Sum(nil)), "code": *code}, nil
		}
	}
}

func stall() (interface{}, error) {
	if _, _, err := started(true); err != nil {
		return nil, err
	}
	select {}
}

func main() {
	scenario := os.Args[1]
	fs := flag.NewFlagSet("quic_client", flag.ExitOnError)
	fs.StringVar(&addr, "addr", "", "")
	fs.StringVar(&caFile, "ca", "", "")
	fs.StringVar(&token, "token", "", "")
	fs.StringVar(&command, "command", "", "")
	fs.StringVar(&stdin, "stdin", "", "")
	fs.StringVar(&alpn, "alpn", "mulvo-eternal/1", "")
	fs.StringVar(&hexRecord, "hex", "", "")
	fs.IntVar(&count, "count", 64, "")
	fs.StringVar(&gate, "gate", "", "")
	fs.Parse(os.Args[2:])
	hello := func() (interface{}, error) {
		_, w, err := dial()
		return map[string]interface{}{"welcome": w}, err
	}
	scenarios := map[string]func() (interface{}, error){"run": run, "resume": resume, "bench": bench,
		"crowd": crowd, "flood": flood, "stall": stall, "hello": hello, "raw": raw, "stop-resume": stopResume}
	var out interface{}
	err := errors.New("unknown scenario")
	if fn, ok := scenarios[scenario]; ok {
		out, err = fn()
	}
	if err != nil {
		out = map[string]interface{}{"error": err.Error()}
	}
	b, _ := json.Marshal(out)
	fmt.Println(string(b))
}
