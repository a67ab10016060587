// SPDX-License-Identifier: MIT
// Times native messaging as an extension sees it, for every host in NESK_BENCH.hosts, the hosts
// alternated sample by sample (their order rotated), and posts the times in milliseconds to the
// runner: one-shot sendNativeMessage, one ping at a time on an open port, and bursts on a port.
// A Port object keeps one connectNative port per host for the whole run.
const config = NESK_BENCH;

function isPingReply(reply) {
  return reply !== null && typeof reply === 'object' && reply.status === 'ok' &&
      reply.version === config.expectVersion;
}

function rotated(list, by) {
  const shift = by % list.length;
  return list.slice(shift).concat(list.slice(0, shift));
}

function oneShot(host) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    chrome.runtime.sendNativeMessage(host, config.message, (reply) => {
      const elapsed = performance.now() - start;
      if (chrome.runtime.lastError) {
        reject(new Error(`${host}: ${chrome.runtime.lastError.message}`));
      } else if (!isPingReply(reply)) {
        reject(new Error(`${host} replied ${JSON.stringify(reply)}`));
      } else {
        resolve(elapsed);
      }
    });
  });
}

// An open port whose replies are taken in the order they come; pings carry no id.
class Port {
  constructor(host) {
    this.host = host;
    this.waiting = [];
    this.port = chrome.runtime.connectNative(host);
    this.port.onMessage.addListener((reply) => {
      const next = this.waiting.shift();
      if (next) {
        next(reply);
      }
    });
    this.port.onDisconnect.addListener(() => {
      const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'disconnected';
      this.closed = new Error(`${host}: ${why}`);
      for (const next of this.waiting.splice(0)) {
        next(this.closed);
      }
    });
  }

  // Posts `count` pings at once; resolves with the milliseconds until the last reply.
  burst(count) {
    if (this.closed) {
      return Promise.reject(this.closed);
    }
    return new Promise((resolve, reject) => {
      const start = performance.now();
      let left = count;
      for (let i = 0; i < count; ++i) {
        this.waiting.push((reply) => {
          if (reply instanceof Error || !isPingReply(reply)) {
            reject(reply instanceof Error ? reply
                                          : new Error(`${this.host} replied ${JSON.stringify(reply)}`));
          } else if (--left === 0) {
            resolve(performance.now() - start);
          }
        });
      }
      for (let i = 0; i < count; ++i) {
        this.port.postMessage(config.message);
      }
    });
  }

  close() {
    this.port.disconnect();
  }
}

async function alternate(rounds, warm, sample) {
  const times = Object.fromEntries(config.hosts.map((host) => [host, []]));
  for (let i = -warm; i < rounds; ++i) {
    for (const host of rotated(config.hosts, i + warm)) {
      const elapsed = await sample(host);
      if (i >= 0) {
        times[host].push(elapsed);
      }
    }
  }
  return times;
}

async function post(path, body) {
  await fetch(config.runner + path, {method: 'POST', body: JSON.stringify(body)});
}

async function run() {
  // Cross-origin isolated, the timer reads to 5 us rather than to 100 us.
  const result = {isolated: self.crossOriginIsolated === true, portGroup: config.portGroup};
  try {
    result.oneShot = await alternate(config.oneShots, config.warmOneShots, oneShot);
    await post('/progress', {done: 'oneShot'});
    const ports = Object.fromEntries(config.hosts.map((host) => [host, new Port(host)]));
    // A ping on a port takes under a millisecond: each sample is the mean of a group of pings
    // sent one after another, so that the timer's 100 us steps do not decide the ratio.
    result.port = await alternate(config.portPings, config.warmPortPings, async (host) => {
      let total = 0;
      for (let i = 0; i < config.portGroup; ++i) {
        total += await ports[host].burst(1);
      }
      return total / config.portGroup;
    });
    await post('/progress', {done: 'port'});
    result.inFlight = await alternate(config.inFlightRounds, 1,
                                      (host) => ports[host].burst(config.inFlight));
    for (const port of Object.values(ports)) {
      port.close();
    }
  } catch (error) {
    result.error = String(error && error.message || error);
  }
  await post('/result', result);
}

run();
