// ONNX Runtime's time on the speech encoders exported by speech_peers.py: 8 s of audio, best of
// 3 after a warm-up, at the given intra-op thread count (one inter-op thread, all graph
// optimisations).
//
// Usage: NODE_PATH=<folder holding node_modules> node speech_ort.cjs FOLDER THREADS
// (onnxruntime-node from npm, installed outside the repository with --ignore-scripts: the CPU
// library ships in the package).
const ort = require("onnxruntime-node");

async function main() {
  const [folder, threads] = [process.argv[2], Number(process.argv[3])];
  const audio = new Float32Array(128000);
  let seed = 1;
  for (let i = 0; i < audio.length; ++i) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    audio[i] = (seed / 2147483648 - 0.5) * 0.2;
  }
  console.log(`onnxruntime-node, ${threads} threads`);
  for (const name of ["wav2vec2", "wavlm"]) {
    const session = await ort.InferenceSession.create(`${folder}/${name}.onnx`, {
      intraOpNumThreads: threads,
      interOpNumThreads: 1,
      executionMode: "sequential",
      graphOptimizationLevel: "all",
    });
    const feeds = { audio: new ort.Tensor("float32", audio, [1, audio.length]) };
    await session.run(feeds);
    let best = 1e30;
    for (let r = 0; r < 3; ++r) {
      const t0 = process.hrtime.bigint();
      await session.run(feeds);
      best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
    }
    console.log(`  ${name}: ${best.toFixed(3)} s`);
    await session.release();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
