# shellcheck shell=bash
# Two shell errors (the real bash's messages): light terminal, 10 pt.
scene() {
    printf '#!/bin/sh\necho deploying\n' >"$site/deploy.sh"
    chmod -x "$site/deploy.sh"
    terminal "site - Terminal" '#f5f5f5' black 10 "cd $site
echo '\$ deploy-site --prod'; bash -c 'deploy-site --prod'
echo '\$ ./deploy.sh'; bash -c ./deploy.sh"
}
