// html5ever (Debian's librust-html5ever-dev) over the same pages as
// bench/tokeniser_floor.cpp: its tokeniser alone, with a sink that only
// counts tokens and switches to the raw-text states after script, style,
// title, ... as the tree builder would; with --tree, its tree builder to a
// reference-counted tree (markup5ever_rcdom), freed. Reports MB of input per
// CPU second; under callgrind with --toggle-collect=measured_pass and
// --passes 1, one pass's instructions.
//
//   html5ever_tokens [--tree] [--seconds S | --passes N] FILE...
use html5ever::tendril::StrTendril;
use html5ever::tokenizer::states::RawKind;
use html5ever::tokenizer::{
    BufferQueue, TagKind, Token, TokenSink, TokenSinkResult, Tokenizer, TokenizerOpts,
    TokenizerResult,
};

struct Sink {
    tokens: u64,
}

impl TokenSink for Sink {
    type Handle = ();
    fn process_token(&mut self, token: Token, _line: u64) -> TokenSinkResult<()> {
        self.tokens += 1;
        if let Token::TagToken(ref t) = token {
            if t.kind == TagKind::StartTag {
                return match &*t.name {
                    "script" => TokenSinkResult::RawData(RawKind::ScriptData),
                    "title" | "textarea" => TokenSinkResult::RawData(RawKind::Rcdata),
                    "style" | "xmp" | "iframe" | "noembed" | "noframes" => {
                        TokenSinkResult::RawData(RawKind::Rawtext)
                    }
                    "plaintext" => TokenSinkResult::Plaintext,
                    _ => TokenSinkResult::Continue,
                };
            }
        }
        TokenSinkResult::Continue
    }
}

fn build_tree(page: &str, nodes: &mut u64) {
    use html5ever::tendril::TendrilSink;
    let dom = html5ever::parse_document(markup5ever_rcdom::RcDom::default(), Default::default())
        .one(StrTendril::from_slice(page));
    *nodes += dom.document.children.borrow().len() as u64;
}

static mut TREE: bool = false;

fn tokenise(page: &str, sink_tokens: &mut u64) {
    if unsafe { TREE } {
        return build_tree(page, sink_tokens);
    }
    let mut tok = Tokenizer::new(Sink { tokens: 0 }, TokenizerOpts::default());
    let mut queue = BufferQueue::new();
    queue.push_back(StrTendril::from_slice(page));
    // The sink never asks for a script to run, so one feed reads it all.
    while let TokenizerResult::Script(_) = tok.feed(&mut queue) {}
    tok.end();
    *sink_tokens += tok.sink.tokens;
}

#[no_mangle]
#[inline(never)]
pub extern "C" fn measured_pass(pages: &Vec<String>, tokens: &mut u64) {
    for p in pages {
        tokenise(p, tokens);
    }
}

#[repr(C)]
struct Timespec {
    sec: i64,
    nsec: i64,
}
extern "C" {
    fn clock_gettime(clock: i32, ts: *mut Timespec) -> i32;
}
fn cpu_seconds() -> f64 {
    let mut ts = Timespec { sec: 0, nsec: 0 };
    unsafe { clock_gettime(3 /* CLOCK_THREAD_CPUTIME_ID */, &mut ts) };
    ts.sec as f64 + ts.nsec as f64 / 1e9
}

fn main() {
    let mut args = std::env::args().skip(1);
    let (mut seconds, mut passes_wanted) = (2.0f64, 0u32);
    let mut pages = Vec::new();
    let mut bytes = 0usize;
    while let Some(a) = args.next() {
        match a.as_str() {
            "--tree" => unsafe { TREE = true },
            "--seconds" => seconds = args.next().and_then(|s| s.parse().ok()).unwrap_or(2.0),
            "--passes" => passes_wanted = args.next().and_then(|s| s.parse().ok()).unwrap_or(1),
            path => {
                let raw = std::fs::read(path).expect("cannot read a page");
                bytes += raw.len();
                // html5ever reads text: the module would hand it its decoded UTF-8.
                pages.push(String::from_utf8_lossy(&raw).into_owned());
            }
        }
    }
    let mut tokens = 0u64;
    // Warm, untimed; in main itself, so that it is not folded into measured_pass.
    for p in &pages {
        tokenise(p, &mut tokens);
    }
    let t0 = cpu_seconds();
    let mut passes = 0u32;
    let mut used;
    loop {
        measured_pass(&pages, &mut tokens);
        passes += 1;
        used = cpu_seconds() - t0;
        if (passes_wanted > 0 && passes >= passes_wanted) || (passes_wanted == 0 && used >= seconds) {
            break;
        }
    }
    println!(
        "{} passes={} cpu_s={:.3} mb_per_cpu_s={:.2} tokens={}",
        if unsafe { TREE } { "html5ever-tree" } else { "html5ever-tokens" },
        passes,
        used,
        bytes as f64 * passes as f64 / 1e6 / used,
        tokens
    );
}
