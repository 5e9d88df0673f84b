// The node's event stream (/api/v1/events): one WebSocket for the whole app, opened
// again after it breaks (a node restart), with a growing pause between attempts.
// Listeners get every event; after a reconnect they get {type: "reconnect"}, since
// events sent while the stream was down are lost and pages should read afresh.

export class EventStream {
  constructor(url) {
    this.url = url;
    this.listeners = new Set();
    this.stateListeners = new Set();
    this.delay = 500;
    this.everOpen = false;
    this.state = 'connecting';
    this.connect();
  }

  on(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  onState(fn) {
    this.stateListeners.add(fn);
    fn(this.state);
    return () => this.stateListeners.delete(fn);
  }

  setState(s) {
    this.state = s;
    this.stateListeners.forEach((fn) => fn(s));
  }

  emit(ev) {
    for (const fn of [...this.listeners]) {
      try {
        fn(ev);
      } catch (e) {
        console.error('event listener failed', e);
      }
    }
  }

  connect() {
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this.retry();
      return;
    }
    ws.onopen = () => {
      this.delay = 500;
      const again = this.everOpen;
      this.everOpen = true;
      this.setState('live');
      if (again) this.emit({ type: 'reconnect' });
    };
    ws.onmessage = (m) => {
      let ev;
      try {
        ev = JSON.parse(m.data);
      } catch (_) {
        return;
      }
      this.emit(ev);
    };
    ws.onclose = () => this.retry();
    this.ws = ws;
  }

  retry() {
    this.setState('reconnecting');
    setTimeout(() => this.connect(), this.delay);
    this.delay = Math.min(this.delay * 2, 5000);
  }
}
