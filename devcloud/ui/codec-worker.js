// Worker that encodes and decodes chunks for WorkerCodec (codec.js).
import { serveCodecJob } from './codec.js';

self.addEventListener('message', (event) => {
  serveCodecJob(event.data, (message, transfer) => self.postMessage(message, transfer));
});
