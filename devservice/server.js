#!/usr/bin/env node
'use strict';
// Starts the local stand-in service: the web host and API over HTTPS and the
// content host over HTTP. For development and tests only.

const { startService, DEFAULTS } = require('./lib/service');

const USAGE = `usage: node devservice/server.js [options]

  --web-port N       web host and API port (default ${DEFAULTS.webPort}; 0 picks a free one)
  --content-port N   content host port (default ${DEFAULTS.contentPort}; 0 picks a free one)
  --host ADDR        address to listen on (default ${DEFAULTS.host})
  --program PATH     offer this built client as _win32/parvel.exe, signed
  --www DIR          interface files (default devservice/www)
  --content DIR      content folders (default devservice/content)
  --state PATH       the API's state file (default devservice/state/state.json)
  --reset            start the API from the demo data (the state file is replaced)
  --login-code NNNNNN  every log-in code is this one (tests, demos); otherwise
                     each code is random and written to standard error
  --quiet            no line per request
  --help             this text
`;

function parseArgs(argv) {
  const opts = {};
  const valueOf = (i, flag) => {
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    return argv[i + 1];
  };
  const port = (text, flag) => {
    if (!/^\d+$/.test(text) || Number(text) > 65535) throw new Error(`${flag}: not a port: ${text}`);
    return Number(text);
  };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let inline = null;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      inline = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const value = () => {
      if (inline !== null) return inline;
      const v = valueOf(i, arg);
      i += 1;
      return v;
    };
    switch (arg) {
      case '--web-port': opts.webPort = port(value(), arg); break;
      case '--content-port': opts.contentPort = port(value(), arg); break;
      case '--host': opts.host = value(); break;
      case '--program': opts.program = value(); break;
      case '--www': opts.www = value(); break;
      case '--content': opts.content = value(); break;
      case '--state': opts.state = value(); break;
      case '--reset': opts.reset = true; break;
      case '--login-code': {
        const code = value();
        if (!/^\d{6}$/.test(code)) throw new Error(`${arg}: not six digits: ${code}`);
        opts.loginCode = code;
        break;
      }
      case '--quiet': opts.quiet = true; break;
      case '--help': case '-h': opts.help = true; break;
      default: throw new Error(`unknown option: ${argv[i]}`);
    }
  }
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n\n${USAGE}`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(USAGE);
    return;
  }
  let service;
  try {
    service = await startService(opts);
  } catch (err) {
    process.stderr.write(`cannot start the stand-in service: ${err.message}\n`);
    process.exit(1);
  }
  // Always printed, also with --quiet: tests read the ports from these lines.
  process.stdout.write(`web host: ${service.webUrl}\ncontent host: ${service.contentUrl}\n`);
  const stop = () => {
    service.close().then(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (require.main === module) main();

module.exports = { parseArgs };
