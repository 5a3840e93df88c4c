// Audio worklets of the console: the microphone tap of Talk and the player of Listen.

// Hands the microphone's samples to the page in blocks, with their peak level.
class CaptureTap extends AudioWorkletProcessor {
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (ch) this.port.postMessage(ch.slice(0));
    return true;
  }
}

// Plays the zone audio the page posts (Float32Array chunks) from a queue;
// reports every 100 ms how many samples it played and their level, so the page
// (and a test) can see what reached the audio graph.
class ZonePlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];
    this.offset = 0;
    this.played = 0;
    this.sumSq = 0;
    this.blocks = 0;
    this.port.onmessage = (e) => {
      this.queue.push(e.data);
      // Keep the delay bounded: past about 1 s behind, drop the oldest audio.
      let queued = -this.offset;
      for (const q of this.queue) queued += q.length;
      while (queued > sampleRate && this.queue.length > 1) {
        queued -= this.queue[0].length - this.offset;
        this.queue.shift();
        this.offset = 0;
      }
    };
  }

  process(_inputs, outputs) {
    const out = outputs[0][0];
    let i = 0;
    while (i < out.length && this.queue.length) {
      const head = this.queue[0];
      const n = Math.min(out.length - i, head.length - this.offset);
      for (let k = 0; k < n; ++k) {
        const v = head[this.offset + k];
        out[i + k] = v;
        this.sumSq += v * v;
      }
      i += n;
      this.played += n;
      this.offset += n;
      if (this.offset >= head.length) { this.queue.shift(); this.offset = 0; }
    }
    for (; i < out.length; ++i) out[i] = 0;
    for (let c = 1; c < outputs[0].length; ++c) outputs[0][c].set(out);
    if (++this.blocks % 34 === 0) {
      this.port.postMessage({ played: this.played, sumSq: this.sumSq });
    }
    return true;
  }
}

registerProcessor("capture-tap", CaptureTap);
registerProcessor("zone-player", ZonePlayer);
