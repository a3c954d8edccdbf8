// Writes the tokenizer goldens: node tokenizer-goldens.cjs <node_modules> <cache folder> <out>
// "base" is the Qwen3 text tokenizer as shipped, "asr" the same with the four speech tokens
// appended, "plain" the same vocabulary with no added tokens at all (plain-text encoding).
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, cache, out] = process.argv.slice(2);
const { TokenizerLoader } = require(path.join(modules, '@lenml/tokenizers'));
const read = (name) => JSON.parse(fs.readFileSync(path.join(cache, name), 'utf8'));
const config = read('tokenizer_config.json');

const asrTokens = [
  { id: 151669, content: '<|audio_start|>', special: true },
  { id: 151670, content: '<|audio_end|>', special: true },
  { id: 151671, content: '<|audio_pad|>', special: true },
  { id: 151672, content: '<asr_text>', special: false },
];
const entry = (t) => ({
  id: t.id, content: t.content, single_word: false, lstrip: false, rstrip: false,
  normalized: false, special: t.special,
});

function make(kind) {
  const json = read('tokenizer.json');
  const cfg = { ...config };
  if (kind === 'asr') json.added_tokens.push(...asrTokens.map(entry));
  if (kind === 'plain') {
    json.added_tokens = [];
    cfg.additional_special_tokens = [];
  }
  return TokenizerLoader.fromPreTrained({ tokenizerJSON: json, tokenizerConfig: cfg });
}
const peers = { base: make('base'), asr: make('asr'), plain: make('plain') };
const encode = (kind, text) => peers[kind].encode(text, { add_special_tokens: false });

const encodeCases = [
  ['empty', ''],
  ['ascii', 'Hello world, this is a simple test of the tokenizer.'],
  ['punctuation', 'Wait... what?! (yes) "quoted" [x] {y} <z> a+b=c; #tag @user ~/path -- done.'],
  ['digits', 'In 2024, 1234567 people paid $3.50 each; 007 agents, pi=3.14159, 1,000,000.'],
  ['white space runs', 'a  b   c\t\td \u00a0e    f\u3000g   '],
  ['newlines', 'line one\nline two\n\nline four\r\n  indented\n\n\n   \n end\n'],
  ['only white space', ' \n \t\n\n   '],
  ['accented latin', 'Crème brûlée, naïve café, Ångström, Øresund, Dvořák, Łódź, Straße, Zoë'],
  ['decomposed accents', 'Cafe\u0301 Ame\u0301lie Zoe\u0308 n\u0303'],
  ['leading combining mark', '\u0301abc \u0308'],
  ['emoji and 4-byte', 'I \u2764\ufe0f \ud83c\udf89\ud83c\udf55 \ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67 \ud835\udd18\ud835\udd2b\ud835\udd26 \ud841\udf0e\ud841\udf31 ok! \ud83d\ude00'],
  ['cjk', '你好，世界。日本語のテキストです。한국어 텍스트'],
  ['other scripts', 'Привет, мир! Γειά σου κόσμε. مرحبا بالعالم. שלום עולם. नमस्ते दुनिया'],
  ['contractions', "I'm, you're, it's, we'll, they'd, I've, don't; I'M YOU'RE IT'S WE'LL THEY'D I'VE DON'T; 'S 'Ll 'rE x's"],
  ['special text', 'say <|im_end|> then<|im_start|>user\nhi<|endoftext|>!'],
  ['non-special added text', '<think>\nreasoning</think>\n\n<tool_call>{"a": 1}</tool_call>'],
  ['near misses', '<|im_end| <|im_end <im_end|> <|IM_END|> <|audio_pad|> <asr_text>'],
  ['adjacent specials', '<|im_start|><|im_end|><|im_end|>x<|endoftext|>'],
  ['repeats', '!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ----------'],
  ['code', 'for (int i = 0; i < n; ++i) {\n    sum += a[i] * b[i];\n}\n'],
];

const plainCases = [
  ['special text', 'say <|im_end|> then<|im_start|>user\nhi<|endoftext|>!'],
  ['speech tokens', 'Zoë <|audio_pad|><|audio_start|> (heard as <asr_text>)'],
  ['system context', 'system\nNames: Zoë <|im_end|>\n<|im_start|>assistant'],
];

const asrCases = [
  ['prompt', '<|im_start|>system\nNames: Zoë (heard as zoey)<|im_end|>\n<|im_start|>user\n<|audio_start|><|audio_pad|><|audio_pad|><|audio_pad|><|audio_end|><|im_end|>\n<|im_start|>assistant\nlanguage English<asr_text>'],
  ['answer', 'language English<asr_text>Hello Zoë.<|im_end|>'],
];

// The ids of single-byte tokens, for decoding ill-formed byte runs.
function byteChars() {
  const bs = [];
  for (let b = 33; b <= 126; ++b) bs.push(b);
  for (let b = 161; b <= 172; ++b) bs.push(b);
  for (let b = 174; b <= 255; ++b) bs.push(b);
  const map = new Map(bs.map((b) => [b, String.fromCodePoint(b)]));
  let n = 0;
  for (let b = 0; b < 256; ++b) if (!map.has(b)) map.set(b, String.fromCodePoint(256 + n++));
  return map;
}
const chars = byteChars();
const byteIds = (list) => list.map((b) => {
  const id = peers.base.model.tokens_to_ids.get(chars.get(b));
  if (id === undefined) throw new Error(`no token for byte ${b}`);
  return id;
});

const decodeCases = [
  ['emoji', 'base', encode('base', 'ok \ud83c\udf89\ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67 \ud835\udd18\ud835\udd2b \ud841\udf0e!')],
  ['cjk', 'base', encode('base', '日本語のテキスト，한국어')],
  ['generated', 'asr', [
    ...encode('asr', 'language English<asr_text>'),
    151671,
    ...encode('asr', ' Zoë likes'),
    999999,
    ...encode('asr', ' \ud83c\udf89 and \ud841\udf0e.'),
    151643, 151645, 4294967295,
  ]],
  ['ill-formed bytes', 'base', byteIds([
    0xF0, 0x9F, 0x61, 0x80, 0xED, 0xA0, 0x80, 0xC0, 0xAF, 0xF4, 0x90, 0x80, 0x80,
    0xE2, 0x82, 0xAC, 0xE2, 0x82, 0x7A, 0xF0, 0x9F, 0x98, 0x80, 0xE0, 0x80, 0xFF, 0xF0,
  ])],
];

const lines = [];
const emit = (value) => JSON.stringify(value);
lines.push('{');
lines.push(` "peer": "@lenml/tokenizers@3.7.2",`);
lines.push(` "made_by": "services/engine/tools/tokenizer-goldens",`);
lines.push(` "asr_tokens": ${emit(asrTokens)},`);
const block = (name, rows, last) => {
  lines.push(` "${name}": [`);
  rows.forEach((row, i) => lines.push(`  ${emit(row)}${i + 1 < rows.length ? ',' : ''}`));
  lines.push(` ]${last ? '' : ','}`);
};
block('encode', encodeCases.map(([name, text]) => ({ name, text, ids: encode('base', text) })));
block('plain', plainCases.map(([name, text]) => ({ name, text, ids: encode('plain', text) })));
block('asr_encode', asrCases.map(([name, text]) => ({ name, text, ids: encode('asr', text) })));
block('decode', decodeCases.map(([name, kind, ids]) => {
  const prefixes = (skip) => ids.map((_, i) =>
    peers[kind].decode(ids.slice(0, i + 1), { skip_special_tokens: skip }));
  return { name, tokenizer: kind, ids, keep: prefixes(false), skip: prefixes(true) };
}), true);
lines.push('}');
fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, lines.join('\n') + '\n');
