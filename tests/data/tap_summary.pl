# Reads a -test.tap stream with Perl's TAP::Parser (what `prove` reads
# with), and prints what it read in the form of tap_summary.cjs:
#
#   perl tap_summary.pl FILE
#
# each test point of the top level ("ok 1 TestA", "not ok 2 TestB", "ok 3
# TestC # SKIP why"; TAP::Parser does not read subtests) with its YAML
# block on the same line, and the comments of the top level but for those
# that open a subtest; then the parser's verdict on the whole stream:
# "complete ok=... count=... pass=... fail=... skip=... plan=1..N
# bailout=...", without the plan after a bail out. Parse errors go to
# standard error, and the exit status is then 1.
use strict;
use warnings;
use JSON::PP;
use TAP::Parser;

# Its texts are the stream's bytes, and go out as they are.
my $json = JSON::PP->new->canonical->allow_nonref;

# A YAML block as tap_summary.cjs writes it: " ---", " duration_ms" when it
# gives a duration, each message as " kind file:line TEXT" and any other
# key as " key=VALUE", texts and values in JSON.
sub block {
    my ($d) = @_;
    return '' if ref $d ne 'HASH';
    my $s = ' ---';
    my %rest = %$d;
    my $ms = delete $rest{duration_ms};
    $s .= ' duration_ms' if defined $ms && $ms =~ /^[0-9]+(\.[0-9]+)?$/;
    $s .= " duration_ms=" . $json->encode($ms) if defined $ms && $ms !~ /^[0-9]+(\.[0-9]+)?$/;
    if (ref(my $messages = delete $rest{messages}) eq 'ARRAY') {
        for my $m (@$messages) {
            $s .= ' ' . ($m->{kind} // '?') . ' ' . ($m->{file} // '?') . ':' . ($m->{line} // '?') . ' '
                . $json->encode($m->{text});
        }
    }
    for my $k ('got', 'want', sort grep { $_ ne 'got' && $_ ne 'want' } keys %rest) {
        $s .= " $k=" . $json->encode($rest{$k}) if exists $rest{$k};
    }
    return $s;
}

my $parser = TAP::Parser->new({ source => $ARGV[0] });
my $bailout = 'no';
my @out;
# TAP::Parser reads the YAML blocks of subtests too, as blocks of their
# own: a block is a point's only right after it.
my $after_point = 0;
while (my $r = $parser->next) {
    if ($r->is_test) {
        my $line = ($r->is_ok ? 'ok ' : 'not ok ') . $r->number . ' ' . ($r->description =~ s/^- //r);
        $line .= ' # SKIP' . ($r->explanation eq '' ? '' : ' ' . $r->explanation) if $r->has_skip;
        push @out, $line;
    } elsif ($r->is_yaml && $after_point) {
        $out[-1] .= block($r->data);
    } elsif ($r->is_comment && $r->as_string !~ /^# Subtest:/) {
        push @out, $r->as_string =~ s/\s+$//r;
    } elsif ($r->is_bailout) {
        $bailout = $json->encode($r->explanation);
    }
    $after_point = $r->is_test;
}
my $ok = !$parser->has_problems && $bailout eq 'no' ? 'true' : 'false';
my $plan = $bailout ne 'no' ? '' : ' plan=' . ($parser->plan eq '' ? 'none' : $parser->plan);
print map { "$_\n" } @out;
printf "complete ok=%s count=%d pass=%d fail=%d skip=%d%s bailout=%s\n", $ok, $parser->tests_run,
    scalar($parser->passed), scalar($parser->failed), scalar($parser->skipped), $plan, $bailout;
my @errors = $parser->parse_errors;
print STDERR "parse error: $_\n" for @errors;
exit(@errors ? 1 : 0);
