// A stand-in for the window's message handler in unit tests: records what the page posts and
// answers the way the program does, through window.__quiltaIpc.
type Message = { id: number; cmd: string; args: Record<string, unknown> };

export function bridgeStub() {
  const g = globalThis as Record<string, any>;
  let posted: Message[] = [];
  let answered = 0;
  const reply = (index: number, ok: boolean, value: unknown) => g.__quiltaIpc.reply(posted[index].id, ok, value);
  return {
    get posted() {
      return posted;
    },
    install() {
      posted = [];
      answered = 0;
      g.window = { webkit: { messageHandlers: { quilta: { postMessage: (m: Message) => posted.push(m) } } } };
    },
    remove() {
      delete g.window;
    },
    last(): Message {
      return posted[posted.length - 1];
    },
    answer(ok: boolean, value: unknown, index = posted.length - 1) {
      reply(index, ok, value);
    },
    // Answers the calls in the order they are posted, waiting for each to arrive.
    async answerInTurn(...answers: [boolean, unknown][]) {
      for (const [ok, value] of answers) {
        for (let spins = 0; posted.length <= answered; spins++) {
          if (spins > 100) throw new Error(`call ${answered + 1} was never posted`);
          await new Promise((r) => setTimeout(r, 0));
        }
        reply(answered++, ok, value);
      }
    },
  };
}
