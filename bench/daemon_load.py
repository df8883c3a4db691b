#!/usr/bin/env python3
"""Load figures of a running daemon, for BENCHMARKS.md.

    daemon_load.py BINARY held [PORT]   1,000 clients each send GET /metrics with a 2 MiB body:
                                        the daemon's peak resident memory (VmHWM)
    daemon_load.py BINARY burst [PORT]  wrk -t8 -c2000 on /metrics for 25 s: a new client's
                                        time to its first byte, probed every half second
    daemon_load.py BINARY fields [PORT] 2,000 GET /events, each with 7,000 small header fields
                                        (62 KB), never read: resident memory (VmRSS) while
                                        they are open and 2 s after they left
    daemon_load.py BINARY waiting [PORT] 1,000 GET /nope with a 62 KB header (98 long fields,
                                        100 with Host and Content-Length, then 7,000 small ones) and Content-Length: 8000, the
                                        body never sent: VmRSS while they wait, and 1, 3 and
                                        6 s after they closed
    daemon_load.py BINARY exports [PORT] 8 exports of a 40 MB block held unread, then 1,000 more
                                        with that 62 KB header, waiting for a place: VmRSS
                                        while they wait, and after they got their 503
    daemon_load.py BINARY limit SOFT [PORT]
                                        the daemon under a soft descriptor limit of SOFT,
                                        collecting every second, one client exporting in a
                                        loop: 5 bursts of 3,000 connections that each send
                                        GET /metrics and read nothing; a new client's
                                        GET /metrics every 0.2 s throughout: its time to the
                                        whole reply, the daemon's most descriptors open and
                                        its log lines about descriptors
    daemon_load.py BINARY app-page [PORT]
                                        the daemon collecting every second with the app
                                        collector on, its page served by this script: small
                                        for 10 s, 15 MiB for 30 s, small again: VmRSS before,
                                        the peak (VmHWM), and 10, 30 and 100 s after
    daemon_load.py BINARY app-stream [PORT]
                                        the same with a reply of 1 GB (Content-Length) sent as
                                        fast as the daemon reads it, in place of the 15 MiB page
    daemon_load.py BINARY bodies [PORT] the orchestrator on; 16 clients at a time, for 30 s,
                                        each POST /orchestrator/submit with a JSON body of
                                        2 MiB less a little (one long string member, not a
                                        task: answered 4xx), kept alive: VmRSS before, the
                                        peak (VmHWM), and 10 s after they closed

Raises the descriptor limit to the hard limit for itself, the daemon and wrk."""
import http.server, os, resource, socket, subprocess, sys, tempfile, threading, time, statistics
BIN=sys.argv[1]; mode=sys.argv[2]
def raise_fd_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def big_block(work):
    """One finished block of the last two hours, 40 MB of one sample line."""
    now=int(time.time()*1000); start_ms=now-now%7200000-7200000
    block="%s/tsdb/%d-%d"%(work,start_ms,start_ms+7200000); os.makedirs(block)
    line=b'{"metric":"korven_bulk_bytes_total","labels":{"core":"7"},"ts_ms":%d,"value":12.5}\n'%(start_ms+1000)
    with open(block+"/samples.jsonl","wb") as f: f.write(line*(40*1024*1024//len(line)))
def start(port, soft=None, log=None, extra=()):
    work=tempfile.mkdtemp()
    if mode=="exports": big_block(work)
    def pre():
        raise_fd_limit()
        if soft: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    env=dict(os.environ); env.pop("KORVEN_CONFIG",None); env["NO_COLOR"]="1"
    out=open(log,"w") if log else subprocess.DEVNULL
    p=subprocess.Popen([BIN,"--config",work+"/none.toml","--listen-address","127.0.0.1:%d"%port,
        "--local-tsdb-path",work+"/tsdb",*extra,"daemon"],cwd=work,env=env,stdout=out,stderr=subprocess.STDOUT,preexec_fn=pre)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1",port),timeout=1).close(); break
        except OSError: time.sleep(0.1)
    time.sleep(1)
    return p
def status(pid,key):
    for l in open("/proc/%d/status"%pid):
        if l.startswith(key): return int(l.split()[1])
def probe(port):
    t=time.monotonic()
    s=socket.create_connection(("127.0.0.1",port),timeout=30)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    s.settimeout(30)
    first=None; data=b""
    try:
        while True:
            c=s.recv(65536)
            if first is None: first=time.monotonic()-t
            if not c: break
            data+=c
    except OSError: pass
    s.close()
    return first, time.monotonic()-t, data[:15]
def metrics_page(size):
    """A page of token counter samples, `size` bytes."""
    line=b'vllm:generation_tokens_total{model_name="m",replica="%06d"} 12345\n'
    page=b"".join(line%i for i in range(size//len(line%0)))
    return page+b"#"*(size-len(page)-1)+b"\n"
class AppPage(http.server.BaseHTTPRequestHandler):
    """The application's metrics page: `shape` says which one is served now."""
    shape="small"; small=b"vllm:generation_tokens_total 1\n"; page=metrics_page(15*1024*1024)
    def do_GET(self):
        body=self.small if AppPage.shape=="small" else self.page
        size=1<<30 if AppPage.shape=="stream" else len(body)
        self.send_response(200); self.send_header("Content-Type","text/plain; version=0.0.4")
        self.send_header("Content-Length",str(size)); self.end_headers()
        try:
            if AppPage.shape!="stream": self.wfile.write(body); return
            piece=self.page[:1<<20]
            for _ in range(size>>20): self.wfile.write(piece)
        except OSError: pass  # the daemon stopped reading at its cap
    def log_message(self,*args): pass
def app_server():
    server=http.server.ThreadingHTTPServer(("127.0.0.1",0),AppPage); server.daemon_threads=True
    threading.Thread(target=server.serve_forever,daemon=True).start()
    return "http://127.0.0.1:%d/metrics"%server.server_address[1]
raise_fd_limit()
soft=int(sys.argv[3]) if mode=="limit" else None
rest=sys.argv[4:] if mode=="limit" else sys.argv[3:]
port=int(rest[0]) if rest else 19400
log=tempfile.mktemp(suffix=".log")
extra=("--scrape-interval","1s","--log-level","warn") if soft else ()
if mode=="bodies": extra=("--enable-orchestrator","true")
if mode.startswith("app-"): extra=("--scrape-interval","1s","--enable-app","true","--app-metrics-url",app_server())
p=start(port, soft, log, extra)
try:
    if mode=="held":
        n=1000; B=2*1024*1024
        head=b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"%B
        base=status(p.pid,"VmRSS:")
        conns=[]
        for _ in range(n):
            s=socket.create_connection(("127.0.0.1",port),timeout=5); s.sendall(head); s.setblocking(False); conns.append([s,0])
        piece=b"x"*(256*1024); t0=time.monotonic()
        while time.monotonic()-t0<60:
            active=0
            for c in conns:
                if c[1]>=B or c[0] is None: continue
                active+=1
                try: c[1]+=c[0].send(piece[:B-c[1]])
                except BlockingIOError: pass
                except OSError: c[1]=B  # closed by the server
            if not active: break
        sent_for=time.monotonic()-t0
        time.sleep(2)
        f,tot,_=probe(port)
        print("held: base RSS %d MiB, peak (VmHWM) %d MiB, RSS now %d MiB, bodies sent in %.1fs, new /metrics %.3fs"%(base//1024,status(p.pid,"VmHWM:")//1024,status(p.pid,"VmRSS:")//1024,sent_for,tot))
        for c in conns: c[0].close()
    elif mode=="fields":
        n=2000
        head=b"GET /events HTTP/1.1\r\nHost: x\r\n"+b"".join(b"x%04d:1\r\n"%i for i in range(7000))+b"\r\n"
        base=status(p.pid,"VmRSS:")
        conns=[]
        for _ in range(n):
            s=socket.create_connection(("127.0.0.1",port),timeout=5)
            s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096); s.sendall(head); conns.append(s)
        time.sleep(2)
        during=status(p.pid,"VmRSS:")
        for s in conns: s.close()
        time.sleep(2)
        after2=status(p.pid,"VmRSS:")
        time.sleep(8)
        print("fields: %d KB header; RSS base %d MiB, with %d streams open %d MiB, after they left: %d MiB at 2 s, %d MiB at 10 s"%(len(head)//1024,base//1024,n,during//1024,after2//1024,status(p.pid,"VmRSS:")//1024))
    elif mode=="waiting":
        n=1000
        shapes=[("98 long fields",b"".join(b"x%03d: %s\r\n"%(i,b"v"*626) for i in range(98))),
                ("7,000 small fields",b"".join(b"a%03d:b\r\n"%i for i in range(7000)))]
        for name,fields in shapes:
            head=b"GET /nope HTTP/1.1\r\nHost: x\r\n"+fields+b"Content-Length: 8000\r\n\r\n"
            base=status(p.pid,"VmRSS:")
            conns=[]
            for _ in range(n):
                s=socket.create_connection(("127.0.0.1",port),timeout=5); s.sendall(head); conns.append(s)
            time.sleep(3)
            during=status(p.pid,"VmRSS:")
            answered=0
            for s in conns:
                s.setblocking(False)
                try: answered+=bool(s.recv(64))
                except OSError: pass
            for s in conns: s.close()
            after=[]
            for wait in (1,2,3):
                time.sleep(wait); after.append(status(p.pid,"VmRSS:"))
            print("waiting, %s (%d KB header): %d answered before their body; RSS base %.1f MiB, while they wait %.1f MiB (%+.1f MiB, %.0f KB each, %.2fx the %.1f MiB sent), after they closed: %.1f MiB at 1 s, %.1f MiB at 3 s, %.1f MiB at 6 s"%(
                name,len(head)//1000,answered,base/1024,during/1024,(during-base)/1024,(during-base)*1.024/n,(during-base)*1024/(n*len(head)),n*len(head)/1048576,after[0]/1024,after[1]/1024,after[2]/1024))
    elif mode=="exports":
        fields=b"".join(b"x%03d: %s\r\n"%(i,b"v"*626) for i in range(98))
        holders=[]
        for _ in range(8):
            s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)
            s.connect(("127.0.0.1",port)); s.sendall(b"GET /tsdb/export HTTP/1.1\r\nHost: x\r\n\r\n"); holders.append(s)
        time.sleep(1)
        base=status(p.pid,"VmRSS:")
        n=1000
        head=b"GET /tsdb/export HTTP/1.1\r\nHost: x\r\n"+fields+b"Connection: close\r\n\r\n"
        conns=[socket.create_connection(("127.0.0.1",port),timeout=10) for _ in range(n)]
        for s in conns: s.sendall(head)
        time.sleep(1)
        during=status(p.pid,"VmRSS:")
        codes={}
        for s in conns:
            try: r=s.recv(64)[9:12].decode()
            except OSError: r="none"
            codes[r]=codes.get(r,0)+1
            s.close()
        time.sleep(2)
        print("exports: %d waiting with a %d KB header; RSS with 8 held %.1f MiB, while they wait %.1f MiB (%+.1f MiB, %.0f KB each), 2 s after: %.1f MiB; replies %s"%(
            n,len(head)//1000,base/1024,during/1024,(during-base)/1024,(during-base)*1.024/n,status(p.pid,"VmRSS:")/1024,codes))
        for s in holders: s.close()
    elif mode=="limit":
        stop=threading.Event(); probes=[]; peak=[0]
        def prober():
            while not stop.is_set():
                try: f,tot,d=probe(port); probes.append((tot,d.startswith(b"HTTP/1.1 200")))
                except OSError: probes.append((99,False))
                time.sleep(0.2)
        def exporter():
            while not stop.is_set():
                try:
                    s=socket.create_connection(("127.0.0.1",port),timeout=10)
                    s.sendall(b"GET /tsdb/export HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    while s.recv(65536): pass
                    s.close()
                except OSError: time.sleep(0.1)
        def sampler():
            while not stop.is_set():
                try: peak[0]=max(peak[0],len(os.listdir("/proc/%d/fd"%p.pid)))
                except OSError: pass
        threads=[threading.Thread(target=f) for f in (prober,exporter,sampler)]
        for t in threads: t.start()
        req=b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        for _ in range(5):
            conns=[]
            for _ in range(3000):
                try:
                    s=socket.create_connection(("127.0.0.1",port),timeout=3); s.sendall(req); conns.append(s)
                except OSError: pass
            time.sleep(1)
            for s in conns: s.close()
            time.sleep(0.5)
        stop.set()
        for t in threads: t.join()
        lat=sorted(x[0] for x in probes); bad=sum(1 for x in probes if not x[1])
        text=open(log,errors="replace").read()
        print("limit %d: %d probes, whole reply median %.3fs p90 %.3fs max %.3fs, %d not 200; daemon peak %d descriptors; log: %d lines naming descriptors (%d accept failures)"%(
            soft,len(lat),statistics.median(lat),lat[int(len(lat)*0.9)],lat[-1],bad,peak[0],
            sum(1 for l in text.splitlines() if "Too many open files" in l or "descriptor" in l),text.count("accept failed")))
    elif mode=="bodies":
        time.sleep(5)
        base=status(p.pid,"VmRSS:")/1024
        body=b'{"pad":"'+b"x"*(2*1024*1024-100)+b'"}'
        head=b"POST /orchestrator/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"%len(body)
        stop=time.monotonic()+30; codes={}; conns=[]
        def client():
            s=socket.create_connection(("127.0.0.1",port),timeout=30); conns.append(s)
            while time.monotonic()<stop:
                s.sendall(head+body); r=b""
                while b"\r\n\r\n" not in r: r+=s.recv(65536)
                code=r[9:12].decode(); codes[code]=codes.get(code,0)+1
                length=[int(l.split(b":")[1]) for l in r.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                rest=r.split(b"\r\n\r\n",1)[1]
                while length and len(rest)<length[0]: rest+=s.recv(65536)
                if b"connection: close" in r.lower(): s.close(); s=socket.create_connection(("127.0.0.1",port),timeout=30); conns.append(s)
        threads=[threading.Thread(target=client) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        during=status(p.pid,"VmRSS:")/1024
        for s in conns: s.close()
        time.sleep(10)
        print("bodies: %s; RSS before %.1f MiB, after 30 s of them %.1f MiB, peak (VmHWM) %.1f MiB, 10 s after they closed %.1f MiB"%(
            codes,base,during,status(p.pid,"VmHWM:")/1024,status(p.pid,"VmRSS:")/1024))
    elif mode.startswith("app-"):
        time.sleep(10)
        rss=lambda: status(p.pid,"VmRSS:")/1024
        base=rss(); AppPage.shape=mode[4:]
        time.sleep(30)
        during=rss(); AppPage.shape="small"
        after=[]
        for wait in (10,20,70):
            time.sleep(wait); after.append(rss())
        print("%s: RSS before %.1f MiB, after 30 s of it %.1f MiB, peak (VmHWM) %.1f MiB; page small again: %.1f MiB at 10 s, %.1f MiB at 30 s, %.1f MiB at 100 s"%(
            mode,base,during,status(p.pid,"VmHWM:")/1024,*after))
    else:
        wrk=subprocess.Popen(["wrk","-t8","-c2000","-d25s","http://127.0.0.1:%d/metrics"%port],stdout=subprocess.PIPE,stderr=subprocess.STDOUT,preexec_fn=raise_fd_limit)
        time.sleep(2)
        lat=[]
        t0=time.monotonic()
        while time.monotonic()-t0<18:
            f,tot,d=probe(port); lat.append((f if f is not None else 99,tot)); time.sleep(0.5)
        out=wrk.communicate()[0].decode()
        firsts=sorted(x[0] for x in lat); tots=sorted(x[1] for x in lat)
        print("burst: %d probes, first byte median %.3fs p90 %.3fs max %.3fs; whole reply max %.3fs"%(len(lat),statistics.median(firsts),firsts[int(len(firsts)*0.9)],firsts[-1],tots[-1]))
        print("\n".join(l for l in out.splitlines() if "Requests/sec" in l or "errors" in l or "requests in" in l))
finally:
    p.terminate(); p.wait()
